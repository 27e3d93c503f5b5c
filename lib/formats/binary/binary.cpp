// The raw binary target: any file as one ".data" section, three symbols naming its start, end
// and size, and a writer that places sections by load address into a flat image.
#include "lib/formats/binary/binary.h"

#include <cstdio>
#include <cstring>

#include "lib/core/bytes.h"
#include "lib/core/diag.h"
#include "lib/core/error.h"

namespace libmox {
namespace {

// Flags of the single section that every recognised file gets.
constexpr mox_section_flags BINARY_SECTION_FLAGS = MOX_SEC_ALLOCATED | MOX_SEC_LOADED | MOX_SEC_DATA | MOX_SEC_HAS_CONTENTS;
constexpr std::uint32_t BINARY_SYMBOL_COUNT = 3;

// A nonzero target_by_default means the target was not named by the user, so the file is refused.
// Otherwise the one section covers the whole file from offset 0 at address 0. It is kept in
// format_data for binary_read_symbol_table.
mox_cleanup_fn binary_recognise_object(mox* handle) {
  // Raw bytes have no signature; only a user who names this target means it.
  if (handle->target_by_default != 0) {
    mox_set_error(MOX_ERR_WRONG_FORMAT);
    return nullptr;
  }
  handle->symbol_count = BINARY_SYMBOL_COUNT;
  mox_stat_info info{};
  if (mox_stat(handle, &info) != 0) {
    mox_set_error(MOX_ERR_SYSTEM_CALL);
    return nullptr;
  }
  mox_section* section = mox_section_create(handle, ".data", BINARY_SECTION_FLAGS);
  if (section == nullptr) return nullptr;
  section->vma = 0;
  section->size = static_cast<mox_size_type>(info.size);
  section->file_pos = 0;
  handle->format_data = section;
  return generic_noop_cleanup;
}

bool binary_create_object(mox* /*handle*/) {
  return true;
}

bool binary_read_section_contents(mox* handle, mox_section* section, void* buffer, mox_file_ptr offset,
                                  mox_size_type count) {
  // Reads `count` bytes from `offset` into the section. A short read is a failure.
  if (mox_seek(handle, section->file_pos + offset, MOX_SEEK_SET) != 0) return false;
  return mox_read(buffer, count, handle) == static_cast<std::int64_t>(count);
}

bool is_name_character(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// "_binary_<file name>_<suffix>" with every byte that is not an ASCII letter or digit made '_'.
const char* binary_symbol_name(mox* handle, const char* suffix) {
  // The extra 10 bytes cover "_binary_" (8), the '_' before the suffix and the NUL. For example,
  // file "a.b" with suffix "end" gives "_binary_a_b_end".
  const std::size_t size = std::strlen(handle->file_name) + std::strlen(suffix) + 10;
  auto* name = static_cast<char*>(mox_alloc(handle, size));
  // A failed allocation gives an empty name instead of null.
  if (name == nullptr) return "";
  std::snprintf(name, size, "_binary_%s_%s", handle->file_name, suffix);
  for (char* p = name; *p != '\0'; ++p)
    if (!is_name_character(static_cast<unsigned char>(*p))) *p = '_';
  return name;
}

std::int64_t binary_symbol_table_bound(mox* /*handle*/) {
  // One slot beyond the three symbols holds the null terminator.
  return static_cast<std::int64_t>((BINARY_SYMBOL_COUNT + 1) * sizeof(mox_symbol*));
}

std::int64_t binary_read_symbol_table(mox* handle, mox_symbol** table) {
  auto* symbols = pool_new_array<mox_symbol>(handle, BINARY_SYMBOL_COUNT);
  if (symbols == nullptr) return -1;
  auto* section = static_cast<mox_section*>(handle->format_data);
  struct symbol_plan {
    const char* suffix;
    mox_vma value;
    mox_section* section;
  };
  // For a 100-byte file, start is 0 and end is 100, both relative to the section. Size is 100 as
  // an absolute value.
  const symbol_plan plans[BINARY_SYMBOL_COUNT] = {
      {"start", 0, section}, {"end", section->size, section}, {"size", section->size, &mox_abs_section}};
  for (std::uint32_t i = 0; i < BINARY_SYMBOL_COUNT; ++i) {
    symbols[i].owner = handle;
    symbols[i].name = binary_symbol_name(handle, plans[i].suffix);
    symbols[i].value = plans[i].value;
    symbols[i].section = plans[i].section;
    symbols[i].flags = MOX_SYM_GLOBAL;
    table[i] = &symbols[i];
  }
  table[BINARY_SYMBOL_COUNT] = nullptr;
  return BINARY_SYMBOL_COUNT;
}

// Only the warning below uses this test. It requires contents and allocation but not the loaded
// flag.
bool writes_to_image(const mox_section* s) {
  const mox_section_flags needed = MOX_SEC_HAS_CONTENTS | MOX_SEC_ALLOCATED;
  return (s->flags & needed) == needed && (s->flags & MOX_SEC_NEVER_LOAD) == 0 && s->size != 0;
}

// Places every section at its load address relative to the lowest loaded one.
void binary_lay_out(mox* handle) {
  // low is the smallest lma among loaded sections that have contents. If no section qualifies, it
  // stays 0.
  mox_vma low = 0;
  bool found = false;
  const mox_section_flags loaded = MOX_SEC_HAS_CONTENTS | MOX_SEC_LOADED | MOX_SEC_ALLOCATED;
  for (mox_section* s = handle->sections; s != nullptr; s = s->next) {
    if ((s->flags & loaded) != loaded || (s->flags & MOX_SEC_NEVER_LOAD) != 0 || s->size == 0) continue;
    if (!found || s->lma < low) low = s->lma;
    found = true;
  }
  // Every section gets a position, including ones not loaded. For example, lmas 0x1000 and 0x1200
  // give 0 and 0x200 times the octets per byte. A section below low gets a negative position.
  for (mox_section* s = handle->sections; s != nullptr; s = s->next)
    s->file_pos = static_cast<mox_file_ptr>((s->lma - low) * mox_section_octets_per_byte(handle, s));
  for (mox_section* s = handle->sections; s != nullptr; s = s->next)
    if (writes_to_image(s) && s->file_pos < 0)
      _mox_diagnostic("warning: writing section `%pA' at huge (ie negative) file offset", static_cast<void*>(s));
  // This marks the layout as done, so it runs once, on the first non-empty write.
  handle->output_started = 1;
}

bool binary_write_section_contents(mox* handle, mox_section* section, const void* data, mox_file_ptr offset,
                                   mox_size_type count) {
  // An empty write returns before any layout happens.
  if (count == 0) return true;
  if (handle->output_started == 0) binary_lay_out(handle);
  // Sections that are neither allocated nor loaded, or are marked never-load, are skipped and the
  // write still reports success.
  if ((section->flags & (MOX_SEC_ALLOCATED | MOX_SEC_LOADED)) == 0 || (section->flags & MOX_SEC_NEVER_LOAD) != 0)
    return true;
  return generic_write_section_contents(handle, section, data, offset, count);
}

// Built at compile time. This target is recognised only when named and has the lowest recognition
// priority.
consteval mox_target binary_target() {
  mox_target t = generic_target("binary", MOX_FLAVOUR_UNKNOWN, MOX_UNKNOWN_ENDIAN);
  t.handle_flags_mask = MOX_EXECUTABLE;
  t.section_flags_mask = 0x173;
  t.recognition_priority = 255;
  t.only_when_named = true;
  t.knows_no_architecture = true;
  t.recognise_as[MOX_FORMAT_OBJECT] = binary_recognise_object;
  t.create_as[MOX_FORMAT_OBJECT] = binary_create_object;
  t.finish_output_as[MOX_FORMAT_OBJECT] = generic_true;
  t.read_section_contents = binary_read_section_contents;
  t.symbol_table_bound = binary_symbol_table_bound;
  t.read_symbol_table = binary_read_symbol_table;
  t.write_section_contents = binary_write_section_contents;
  return t;
}

}  // namespace

constexpr mox_target binary_vec = binary_target();
// Fails compilation if any slot of the target is left unset.
static_assert(all_slots_filled(binary_vec));

}  // namespace libmox
