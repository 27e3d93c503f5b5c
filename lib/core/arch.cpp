// Architectures and machines: the unknown entry, the AVR chain, lookup, name scanning and compatibility.
#include "lib/core/arch.h"

#include <array>
#include <cstring>
#include <iterator>
#include <strings.h>

#include "lib/core/error.h"
#include "lib/core/handle.h"
#include "lib/core/helpers.h"
#include "lib/core/target.h"

namespace libmox {

namespace {

[[nodiscard]] const mox_arch_entry* avr_compatible(const mox_arch_entry* a, const mox_arch_entry* b);

constexpr mox_arch_entry avr_entry(const char* display_name, std::uint32_t machine, std::int32_t address_bits,
                                   bool is_default, const mox_arch_entry* next) {
  return mox_arch_entry{8,           address_bits,   8,         MOX_ARCH_AVR,       machine,
                        "avr",       display_name,   1,         is_default,         avr_compatible,
                        generic_arch_scan, mox_arch_zero_fill, next, 0};
}

// The chain headed by the default entry; lookups take the first match in this order.
constexpr mox_arch_entry avr_chain[19] = {
    avr_entry("avr", 2, 16, true, &avr_chain[1]),         avr_entry("avr:1", 1, 16, false, &avr_chain[2]),
    avr_entry("avr:2", 2, 16, false, &avr_chain[3]),      avr_entry("avr:25", 25, 16, false, &avr_chain[4]),
    avr_entry("avr:3", 3, 22, false, &avr_chain[5]),      avr_entry("avr:31", 31, 22, false, &avr_chain[6]),
    avr_entry("avr:35", 35, 16, false, &avr_chain[7]),    avr_entry("avr:4", 4, 16, false, &avr_chain[8]),
    avr_entry("avr:5", 5, 22, false, &avr_chain[9]),      avr_entry("avr:51", 51, 22, false, &avr_chain[10]),
    avr_entry("avr:6", 6, 22, false, &avr_chain[11]),     avr_entry("avr:100", 100, 16, false, &avr_chain[12]),
    avr_entry("avr:101", 101, 24, false, &avr_chain[13]), avr_entry("avr:102", 102, 24, false, &avr_chain[14]),
    avr_entry("avr:103", 103, 24, false, &avr_chain[15]), avr_entry("avr:104", 104, 24, false, &avr_chain[16]),
    avr_entry("avr:105", 105, 24, false, &avr_chain[17]), avr_entry("avr:106", 106, 24, false, &avr_chain[18]),
    avr_entry("avr:107", 107, 24, false, nullptr),
};
static_assert(std::size(avr_chain) == 19);

// Every known architecture; the unknown entry is deliberately absent, so it is never found or listed.
constexpr const mox_arch_entry* all_architectures[] = {&avr_chain[0]};

// Every AVR object asks for its machine by number, so the chain's first match for each number
// (number 0 asks for the default) is looked up in a table instead of by walking the chain.
constexpr std::uint32_t avr_machine_limit = 108;

consteval std::array<const mox_arch_entry*, avr_machine_limit> avr_machine_table() {
  std::array<const mox_arch_entry*, avr_machine_limit> table{};
  for (std::uint32_t machine = 0; machine < avr_machine_limit; ++machine) {
    for (const mox_arch_entry* e = &avr_chain[0]; e != nullptr && table[machine] == nullptr; e = e->next)
      if (e->machine == machine || (machine == 0 && e->is_default)) table[machine] = e;
  }
  return table;
}
constexpr std::array<const mox_arch_entry*, avr_machine_limit> avr_by_machine = avr_machine_table();
static_assert(avr_by_machine[0] == &avr_chain[0] && avr_by_machine[2] == &avr_chain[0] &&
              avr_by_machine[5] == &avr_chain[8] && avr_by_machine[107] == &avr_chain[18] &&
              avr_by_machine[7] == nullptr);

template <class F>
void for_each_entry(F&& visit) {
  for (const mox_arch_entry* head : all_architectures) {
    for (const mox_arch_entry* e = head; e != nullptr; e = e->next) visit(e);
  }
}

template <class F>
const mox_arch_entry* first_entry_where(F&& accept) {
  for (const mox_arch_entry* head : all_architectures) {
    for (const mox_arch_entry* e = head; e != nullptr; e = e->next)
      if (accept(e)) return e;
  }
  return nullptr;
}

[[nodiscard]] bool either_is(std::uint32_t a, std::uint32_t b, std::uint32_t x, std::uint32_t y) {
  return (a == x && b == y) || (a == y && b == x);
}

// Pairs of the classic devices combine into the larger one, except 3 with 4; a few newer machines
// extend an older one and combine into the older. Everything else, and machine 6, stands alone.
const mox_arch_entry* avr_compatible(const mox_arch_entry* a, const mox_arch_entry* b) {
  if (a->architecture != b->architecture) return nullptr;
  if (a->machine == b->machine) return a;
  if (a->machine == 6 || b->machine == 6) return nullptr;
  if (a->machine <= 5 && b->machine <= 5) {
    if (either_is(a->machine, b->machine, 3, 4)) return nullptr;
    return a->machine > b->machine ? a : b;
  }
  if (either_is(a->machine, b->machine, 2, 25) || either_is(a->machine, b->machine, 3, 31) ||
      either_is(a->machine, b->machine, 3, 35) || either_is(a->machine, b->machine, 5, 51)) {
    return a->machine < b->machine ? a : b;
  }
  return nullptr;
}

// "avr" + "avr" or "avr:avr": the architecture name followed by a display name without a colon.
[[nodiscard]] bool matches_prefixed_display(const mox_arch_entry* entry, const char* text) {
  const std::size_t arch_length = std::strlen(entry->architecture_name);
  if (strncasecmp(text, entry->architecture_name, arch_length) != 0) return false;
  const char* rest = text + arch_length;
  if (*rest == ':') ++rest;
  return strcasecmp(rest, entry->display_name) == 0;
}

// "avr5" for "avr:5": the display name with its colon left out.
[[nodiscard]] bool matches_without_colon(const char* display_name, const char* colon, const char* text) {
  const auto before = static_cast<std::size_t>(colon - display_name);
  return strncasecmp(text, display_name, before) == 0 && strcasecmp(text + before, colon + 1) == 0;
}

// The architecture name itself, optionally followed by ":" and a legacy machine number. The whole
// name must be there: a shorter text does not name the architecture.
[[nodiscard]] bool matches_legacy_form(const mox_arch_entry* entry, const char* text) {
  const std::size_t arch_length = std::strlen(entry->architecture_name);
  if (std::strncmp(text, entry->architecture_name, arch_length) != 0) return false;
  const char* rest = text + arch_length;
  if (*rest == ':') ++rest;
  // Legacy machine numbers name no entry of the architectures known here.
  return *rest == '\0' && entry->is_default;
}

}  // namespace

const mox_arch_entry mox_unknown_arch = {
    32, 32, 8, MOX_ARCH_UNKNOWN, 0, "unknown", "unknown", 2, true, generic_arch_compatible, generic_arch_scan,
    mox_arch_zero_fill, nullptr, 0,
};

bool generic_arch_scan(const mox_arch_entry* entry, const char* text) {
  if (strcasecmp(text, entry->architecture_name) == 0 && entry->is_default) return true;
  if (strcasecmp(text, entry->display_name) == 0) return true;
  const char* colon = std::strchr(entry->display_name, ':');
  if (colon == nullptr && matches_prefixed_display(entry, text)) return true;
  if (colon != nullptr && matches_without_colon(entry->display_name, colon, text)) return true;
  return matches_legacy_form(entry, text);
}

const mox_arch_entry* generic_arch_compatible(const mox_arch_entry* a, const mox_arch_entry* b) {
  if (a->architecture != b->architecture || a->word_bits != b->word_bits) return nullptr;
  return b->machine > a->machine ? b : a;
}

const mox_arch_entry* mox_arch_lookup(mox_architecture architecture, std::uint32_t machine) {
  if (architecture == MOX_ARCH_AVR && machine < avr_machine_limit) return avr_by_machine[machine];
  return first_entry_where([=](const mox_arch_entry* e) {
    return e->architecture == architecture && (e->machine == machine || (machine == 0 && e->is_default));
  });
}

bool mox_arch_set(mox* handle, mox_architecture architecture, std::uint32_t machine) {
  const mox_arch_entry* entry = mox_arch_lookup(architecture, machine);
  if (entry == nullptr) {
    handle->architecture_entry = &mox_unknown_arch;
    mox_set_error(MOX_ERR_BAD_VALUE);
    return false;
  }
  handle->architecture_entry = entry;
  return true;
}

const mox_arch_entry* mox_arch_scan(const char* text) {
  if (text == nullptr) return nullptr;
  return first_entry_where([text](const mox_arch_entry* e) { return e->scan(e, text); });
}

const char** mox_arch_names() {
  std::size_t count = 0;
  for_each_entry([&count](const mox_arch_entry*) { ++count; });
  auto* names = static_cast<const char**>(mox_heap_alloc((count + 1) * sizeof(const char*)));
  if (names == nullptr) return nullptr;
  std::size_t i = 0;
  for_each_entry([names, &i](const mox_arch_entry* e) { names[i++] = e->display_name; });
  names[i] = nullptr;
  return names;
}

const char* mox_arch_display_name(mox_architecture architecture, std::uint32_t machine) {
  const mox_arch_entry* entry = mox_arch_lookup(architecture, machine);
  return entry != nullptr ? entry->display_name : "UNKNOWN!";
}

const char* mox_handle_arch_name(const mox* handle) { return handle->architecture_entry->display_name; }
mox_architecture mox_handle_architecture(const mox* handle) { return handle->architecture_entry->architecture; }
std::uint32_t mox_handle_machine(const mox* handle) { return handle->architecture_entry->machine; }
int mox_handle_byte_bits(const mox* handle) { return handle->architecture_entry->byte_bits; }
int mox_handle_address_bits(const mox* handle) { return handle->architecture_entry->address_bits; }
const mox_arch_entry* mox_handle_arch_entry(const mox* handle) { return handle->architecture_entry; }

unsigned mox_arch_octets_per_byte(mox_architecture architecture, std::uint32_t machine) {
  const mox_arch_entry* entry = mox_arch_lookup(architecture, machine);
  return entry != nullptr ? static_cast<unsigned>(entry->byte_bits / 8) : 1;
}

// ELF sections marked as counted in octets keep their sizes in octets whatever the machine's byte.
unsigned mox_section_octets_per_byte(const mox* handle, const mox_section* section) {
  if (handle->target->flavour == MOX_FLAVOUR_ELF && section != nullptr && (section->flags & MOX_SEC_OCTETS) != 0) {
    return 1;
  }
  return mox_arch_octets_per_byte(mox_handle_architecture(handle), mox_handle_machine(handle));
}

// A handle of unknown architecture is accepted when the caller says so, when a plug-in has
// claimed it, or when it is raw binary, which never knows its architecture.
const mox_arch_entry* mox_arch_compatible(const mox* a, const mox* b, bool accept_unknown) {
  const bool a_unknown = mox_handle_architecture(a) == MOX_ARCH_UNKNOWN;
  const bool b_unknown = mox_handle_architecture(b) == MOX_ARCH_UNKNOWN;
  if (!a_unknown && !b_unknown) return a->architecture_entry->compatible(a->architecture_entry, b->architecture_entry);
  const mox* unknown = a_unknown ? a : b;
  const mox* known = a_unknown ? b : a;
  const bool claimed_by_plugin = unknown->plugin_state == 1 || unknown->plugin_state == 2;
  const bool raw_binary = unknown->target != nullptr && unknown->target->knows_no_architecture;
  if (accept_unknown || claimed_by_plugin || raw_binary) return known->architecture_entry;
  return nullptr;
}

void* mox_arch_zero_fill(std::uint64_t count, bool /*big_endian*/, bool /*code*/) {
  return mox_heap_alloc_zeroed(count);
}

}  // namespace libmox
