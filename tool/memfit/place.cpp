// Placing sections and image bytes in memory regions, with the device note the library kept.
#include "tool/memfit/place.h"

#include <algorithm>
#include <string_view>

#include "lib/mox.h"

using namespace libmox;

namespace memfit {

namespace {

/// Spans gathered while the sections are walked, settled into the regions at the end.
using region_spans = per_region<std::vector<address_span>>;

bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [name](std::string_view prefix) { return name.starts_with(prefix); });
}

bool is_text_image(const mox* handle) {
  const mox_flavour flavour = handle->target->flavour;
  return flavour == MOX_FLAVOUR_IHEX || flavour == MOX_FLAVOUR_SREC || flavour == MOX_FLAVOUR_SYM ||
         flavour == MOX_FLAVOUR_TEKHEX;
}

void add_section(file_usage& usage, region_kind region, const char* name, std::uint64_t bytes) {
  region_use& use = usage.regions[region];
  use.present = true;
  use.used += bytes;
  use.sections.push_back({name, bytes});
}

// Places [address, address + size) of the one address space, split where it crosses from one
// region into the next; what lies past every region is kept apart.
void place_bytes(file_usage& usage, region_spans& spans, std::uint64_t address, std::uint64_t size, const char* name) {
  const std::uint64_t end = size > UINT64_MAX - address ? UINT64_MAX : address + size;
  if (size == 0) {
    if (const std::optional<region_kind> region = region_by_address(address)) add_section(usage, *region, name, 0);
    return;
  }
  for (std::uint64_t at = address; at < end;) {
    const std::optional<region_kind> region = region_by_address(at);
    if (!region) {
      usage.unplaced.push_back({at, end});
      return;
    }
    const region_info& info = info_of(*region);
    const std::uint64_t piece_end = std::min(end, info.end);
    add_section(usage, *region, name, piece_end - at);
    spans[*region].push_back({at - info.base, piece_end - info.base});
    at = piece_end;
  }
}

void place_linked_section(file_usage& usage, region_spans& spans, const mox_section* section) {
  for (const std::uint64_t address : linked_addresses(section))
    place_bytes(usage, spans, address, section->size, section->name);
}

// An .eep file holds EEPROM contents from address 0; bytes at the EEPROM's own addresses and
// above still go where their addresses say.
void place_image_section(file_usage& usage, region_spans& spans, const mox_section* section, bool eeprom_image) {
  std::uint64_t address = section->vma;
  std::uint64_t size = section->size;
  const std::uint64_t flash_end = info_of(region_kind::flash).end;
  if (eeprom_image && address < flash_end && size != 0) {
    const std::uint64_t piece = std::min(size, flash_end - address);
    add_section(usage, region_kind::eeprom, section->name, piece);
    spans[region_kind::eeprom].push_back({address, address + piece});
    address += piece;
    size -= piece;
    if (size == 0) return;
  }
  place_bytes(usage, spans, address, size, section->name);
}

std::optional<avr_device_note> device_note(const mox* handle) {
  const mox_avr_device_info* info = mox_avr_device_info_of(handle);
  if (info == nullptr) return std::nullopt;
  return avr_device_note{info->flash_size, info->sram_size, info->eeprom_size, info->name, info->sram_start};
}

// Only a relocatable object has common symbols of its own: a linked program has given them a
// place in .bss already.
bool add_common_symbols(mox* handle, file_usage& usage) {
  if ((handle->flags & MOX_HAS_SYMBOLS) == 0 || (handle->flags & (MOX_EXECUTABLE | MOX_DYNAMIC)) != 0) return true;
  std::uint64_t common_bytes = 0;
  bool any = false;
  const std::int64_t count = for_each_symbol(handle, [&](mox*, const mox_symbol* symbol) {
    if (symbol == nullptr || symbol->section == nullptr || (symbol->section->flags & MOX_SEC_COMMON) == 0 ||
        (symbol->flags & MOX_SYM_SECTION) != 0)
      return;
    any = true;
    common_bytes += symbol->value;
  });
  if (count < 0) return false;
  if (any) add_section(usage, region_kind::ram, "*COM*", common_bytes);
  return true;
}

bool is_elf_without_avr(const mox* handle) {
  return handle->target->flavour == MOX_FLAVOUR_ELF && mox_handle_architecture(handle) != MOX_ARCH_AVR;
}

}  // namespace

std::vector<region_kind> regions_by_name(const char* section_name, std::uint32_t flags) {
  const std::string_view name = section_name;
  using enum region_kind;
  if (name.starts_with(".eeprom")) return {eeprom};
  if (name.starts_with(".fuse")) return {fuse};
  if (name.starts_with(".lock")) return {lock};
  if (name.starts_with(".signature")) return {signature};
  if (starts_with_any(name, {".bss", ".noinit"})) return {ram};
  if (starts_with_any(name, {".data", ".rodata"})) return {flash, ram};
  if (starts_with_any(name, {".text", ".vectors", ".init", ".fini", ".progmem", ".trampolines"})) return {flash};
  if ((flags & MOX_SEC_CODE) != 0) return {flash};
  // Other allocated sections go where their flags say: without contents they take RAM only,
  // read-only contents stay in flash, writable ones are copied to RAM like .data.
  if ((flags & MOX_SEC_HAS_CONTENTS) == 0) return {ram};
  if ((flags & MOX_SEC_READ_ONLY) != 0) return {flash};
  return {flash, ram};
}

std::vector<std::uint64_t> linked_addresses(const mox_section* section) {
  std::vector<std::uint64_t> addresses;
  // .data's initial values lie at its load address in flash, whatever its run address.
  if ((section->flags & MOX_SEC_HAS_CONTENTS) != 0 && section->lma < info_of(region_kind::flash).end)
    addresses.push_back(section->lma);
  if (region_by_address(section->vma) != region_kind::flash) addresses.push_back(section->vma);
  return addresses;
}

void settle_spans(std::vector<address_span> spans, region_use& use) {
  // A sweep over the starts and ends: depth is how many spans cover the bytes from one event to
  // the next.
  std::vector<std::pair<std::uint64_t, int>> events;
  events.reserve(spans.size() * 2);
  for (const address_span& span : spans) {
    if (span.first >= span.end) continue;
    events.emplace_back(span.first, 1);
    events.emplace_back(span.end, -1);
  }
  std::sort(events.begin(), events.end());
  use.used = 0;
  use.spans.clear();
  use.overlap = {};
  int depth = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    depth += events[i].second;
    if (i + 1 == events.size() || events[i + 1].first == events[i].first || depth == 0) continue;
    const address_span piece{events[i].first, events[i + 1].first};
    use.used += piece.end - piece.first;
    if (!use.spans.empty() && use.spans.back().end == piece.first) {
      use.spans.back().end = piece.end;
    } else {
      use.spans.push_back(piece);
    }
    if (depth < 2) continue;
    if (use.overlap.bytes == 0) use.overlap.extent.first = piece.first;
    use.overlap.bytes += piece.end - piece.first;
    use.overlap.extent.end = piece.end;
    use.overlap.most_writes = std::max(use.overlap.most_writes, static_cast<unsigned>(depth));
  }
}

bool place_handle(mox* handle, const place_options& options, file_usage& out) {
  const bool linked = (handle->flags & (MOX_EXECUTABLE | MOX_DYNAMIC)) != 0;
  out.layout = is_text_image(handle) ? layout_kind::image : linked ? layout_kind::address : layout_kind::names;
  if (is_elf_without_avr(handle)) out.foreign_target = handle->target->name;
  out.note = device_note(handle);
  region_spans spans;
  for_each_section(handle, [&](mox*, mox_section* section) {
    if ((section->flags & MOX_SEC_ALLOCATED) == 0) return;
    if (out.layout == layout_kind::image) return place_image_section(out, spans, section, options.eeprom_image);
    if (out.layout == layout_kind::address) return place_linked_section(out, spans, section);
    for (const region_kind region : regions_by_name(section->name, section->flags))
      add_section(out, region, section->name, section->size);
  });
  if (out.layout == layout_kind::names) return add_common_symbols(handle, out);
  for (const region_kind region : all_regions) settle_spans(std::move(spans[region]), out.regions[region]);
  return true;
}

}  // namespace memfit
