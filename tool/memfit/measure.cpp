// Placing sections and image bytes in memory regions, with the device note the library kept.
#include "tool/memfit/measure.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "lib/mox.h"

using namespace libmox;

namespace memfit {

namespace {

/// Spans gathered while the sections are walked, settled into the regions at the end.
using region_spans = std::array<std::vector<address_span>, region_count>;

bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [name](std::string_view prefix) { return name.starts_with(prefix); });
}

bool is_text_image(const mox* handle) {
  const mox_flavour flavour = handle->target->flavour;
  return flavour == MOX_FLAVOUR_IHEX || flavour == MOX_FLAVOUR_SREC || flavour == MOX_FLAVOUR_SYM ||
         flavour == MOX_FLAVOUR_TEKHEX;
}

std::uint64_t region_end(region_kind region) {
  return region + 1 < region_count ? region_bases[region + 1] : region_space_end;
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
    const std::uint64_t piece_end = std::min(end, region_end(*region));
    add_section(usage, *region, name, piece_end - at);
    spans[*region].push_back({at - region_bases[*region], piece_end - region_bases[*region]});
    at = piece_end;
  }
}

// Where a section of a linked program lies in the one address space: at its load address in
// flash when it has contents there (.data's initial values, whatever its run address), and at its
// run address unless that is in flash too.
std::vector<std::uint64_t> linked_addresses(const mox_section* section) {
  std::vector<std::uint64_t> addresses;
  if ((section->flags & MOX_SEC_HAS_CONTENTS) != 0 && section->lma < region_bases[REGION_RAM])
    addresses.push_back(section->lma);
  if (region_by_address(section->vma) != REGION_FLASH) addresses.push_back(section->vma);
  return addresses;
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
  if (eeprom_image && address < region_bases[REGION_RAM] && size != 0) {
    const std::uint64_t piece = std::min(size, region_bases[REGION_RAM] - address);
    add_section(usage, REGION_EEPROM, section->name, piece);
    spans[REGION_EEPROM].push_back({address, address + piece});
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
  if (any) add_section(usage, REGION_RAM, "*COM*", common_bytes);
  return true;
}

// Objects have no addresses, so each section placed in a region is given its own stretch of a
// made-up address space there, one after the other; symbols then cover bytes the same way in
// objects as in programs.
constexpr std::uint64_t not_placed = UINT64_MAX;
struct object_starts {
  std::unordered_map<const mox_section*, std::array<std::uint64_t, region_count>> sections;
  std::uint64_t common = 0;  // in RAM, after every section
};

/// A symbol's stretch of one region, before the bytes it shares with others are settled.
struct symbol_piece {
  region_kind region;
  address_span span;  // region-relative; made up in an object
  symbol_use use;
};

bool is_sized_symbol(const mox_symbol* symbol) {
  return symbol != nullptr && symbol->section != nullptr &&
         (symbol->flags & (MOX_SYM_FUNCTION | MOX_SYM_OBJECT)) != 0 &&
         (symbol->flags & (MOX_SYM_SECTION | MOX_SYM_FILE)) == 0 &&
         (symbol->section->flags & (MOX_SEC_ALLOCATED | MOX_SEC_COMMON)) != 0;
}

// A table in program memory is an object that stays in flash: its section is not copied to RAM.
symbol_kind kind_of(const mox_symbol* symbol, region_kind region, bool flash_only) {
  if ((symbol->flags & MOX_SYM_FUNCTION) != 0) return SYMBOL_CODE;
  return region == REGION_FLASH && flash_only ? SYMBOL_PROGMEM : SYMBOL_DATA;
}

symbol_use symbol_entry(const mox_symbol* symbol, std::uint64_t size) {
  symbol_use use;
  use.name = symbol->name != nullptr ? symbol->name : "";
  use.section = (symbol->section->flags & MOX_SEC_COMMON) != 0 ? "*COM*" : symbol->section->name;
  use.size = size;
  return use;
}

// The symbol's bytes [start, start + size) of the address space, split by region and clipped to
// the section's own bytes at `base`.
void add_linked_pieces(const mox_symbol* symbol, std::uint64_t size, std::vector<symbol_piece>& pieces) {
  const mox_section* section = symbol->section;
  const bool flash_only = region_by_address(section->vma) == REGION_FLASH;
  for (const std::uint64_t base : linked_addresses(section)) {
    if (symbol->value >= section->size) continue;
    const std::uint64_t length = std::min(size, section->size - symbol->value);
    const std::uint64_t start = base + symbol->value;
    const std::uint64_t end = length > UINT64_MAX - start ? UINT64_MAX : start + length;
    for (std::uint64_t at = start; at < end;) {
      const std::optional<region_kind> region = region_by_address(at);
      if (!region) break;
      const std::uint64_t piece_end = std::min(end, region_end(*region));
      const address_span span{at - region_bases[*region], piece_end - region_bases[*region]};
      symbol_piece piece{*region, span, symbol_entry(symbol, size)};
      piece.use.kind = kind_of(symbol, *region, flash_only);
      piece.use.address = piece.span.first;
      pieces.push_back(std::move(piece));
      at = piece_end;
    }
  }
}

void add_object_pieces(const mox_symbol* symbol, std::uint64_t size, const object_starts& starts,
                       std::uint64_t& common_offset, std::vector<symbol_piece>& pieces) {
  const bool common = (symbol->section->flags & MOX_SEC_COMMON) != 0;
  std::array<std::uint64_t, region_count> common_start;
  common_start.fill(not_placed);
  common_start[REGION_RAM] = starts.common;
  const auto found = starts.sections.find(symbol->section);
  if (!common && found == starts.sections.end()) return;
  const std::array<std::uint64_t, region_count>& section_start = common ? common_start : found->second;
  // A common symbol's value is its size; the symbols follow one another in the *COM* row.
  const std::uint64_t offset = common ? common_offset : symbol->value;
  const std::uint64_t extent = common ? UINT64_MAX : symbol->section->size;
  if (common) common_offset = size > UINT64_MAX - common_offset ? UINT64_MAX : common_offset + size;
  if (offset >= extent) return;
  const std::uint64_t length = std::min(size, extent - offset);
  const std::vector<region_kind> placed = common ? std::vector<region_kind>{REGION_RAM}
                                                 : regions_by_name(symbol->section->name, symbol->section->flags);
  const bool flash_only = placed.size() == 1 && placed[0] == REGION_FLASH;
  for (const region_kind region : placed) {
    const std::uint64_t start = section_start[region];
    if (start == not_placed) continue;
    symbol_piece piece{region, {start + offset, start + offset + length}, symbol_entry(symbol, size)};
    piece.use.kind = kind_of(symbol, region, flash_only);
    pieces.push_back(std::move(piece));
  }
}

bool larger_symbol(const symbol_use& a, const symbol_use& b) {
  if (a.bytes != b.bytes) return a.bytes > b.bytes;
  return a.name < b.name;
}

// Each byte goes to the first symbol in address order that covers it (the larger first where
// two start together, as with an alias), so no byte is counted twice.
void settle_symbols(std::vector<symbol_piece> pieces, file_usage& out) {
  // Sorting indices moves four bytes per swap instead of a record with two strings.
  std::vector<std::uint32_t> order(pieces.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&pieces](std::uint32_t i, std::uint32_t j) {
    const symbol_piece& a = pieces[i];
    const symbol_piece& b = pieces[j];
    if (a.region != b.region) return a.region < b.region;
    if (a.span.first != b.span.first) return a.span.first < b.span.first;
    if (a.span.end != b.span.end) return a.span.end > b.span.end;
    return a.use.name < b.use.name;
  });
  std::array<std::size_t, region_count> counts{};
  for (const symbol_piece& piece : pieces) ++counts[piece.region];
  for (std::size_t region = 0; region < region_count; ++region) out.regions[region].symbols.reserve(counts[region]);
  std::array<std::uint64_t, region_count> covered{};
  for (const std::uint32_t index : order) {
    symbol_piece& piece = pieces[index];
    std::uint64_t& covered_end = covered[piece.region];
    const std::uint64_t from = std::max(piece.span.first, covered_end);
    if (piece.span.end <= from) continue;
    piece.use.bytes = piece.span.end - from;
    covered_end = piece.span.end;
    out.regions[piece.region].symbols.push_back(std::move(piece.use));
  }
  for (region_use& use : out.regions) std::stable_sort(use.symbols.begin(), use.symbols.end(), larger_symbol);
}

bool measure_symbols(mox* handle, const object_starts& starts, file_usage& out) {
  std::vector<symbol_piece> pieces;
  const std::int64_t bound = mox_symbol_table_bound(handle);
  if (bound < 0) return false;
  // The bound has been checked against the file's size; most symbols of a program have a size.
  pieces.reserve(static_cast<std::size_t>(bound) / sizeof(mox_symbol*));
  std::uint64_t common_offset = 0;
  const std::int64_t count = for_each_symbol(handle, [&](mox*, const mox_symbol* symbol) {
    if (!is_sized_symbol(symbol)) return;
    const std::uint64_t size = mox_symbol_size(symbol);
    if (size == 0) return;
    if (out.layout == LAYOUT_ADDRESS) return add_linked_pieces(symbol, size, pieces);
    add_object_pieces(symbol, size, starts, common_offset, pieces);
  });
  if (count < 0) return false;
  settle_symbols(std::move(pieces), out);
  return true;
}

// The stretches of the made-up address space that the sections of an object take, region by
// region, in the order the sections were placed; the common symbols come last in RAM.
object_starts object_layout(mox* handle) {
  object_starts starts;
  std::array<std::uint64_t, region_count> next{};
  for_each_section(handle, [&](mox*, mox_section* section) {
    if ((section->flags & MOX_SEC_ALLOCATED) == 0) return;
    std::array<std::uint64_t, region_count>& start = starts.sections.try_emplace(section).first->second;
    start.fill(not_placed);
    for (const region_kind region : regions_by_name(section->name, section->flags)) {
      start[region] = next[region];
      next[region] += section->size;
    }
  });
  starts.common = next[REGION_RAM];
  return starts;
}

bool is_elf_without_avr(const mox* handle) {
  return handle->target->flavour == MOX_FLAVOUR_ELF && mox_handle_architecture(handle) != MOX_ARCH_AVR;
}

}  // namespace

std::optional<region_kind> region_by_address(std::uint64_t address) {
  for (std::size_t region = region_count; region-- > 0;)
    if (address >= region_bases[region]) {
      if (address >= region_end(static_cast<region_kind>(region))) return std::nullopt;
      return static_cast<region_kind>(region);
    }
  return std::nullopt;
}

std::vector<region_kind> regions_by_name(const char* section_name, std::uint32_t flags) {
  const std::string_view name = section_name;
  if (name.starts_with(".eeprom")) return {REGION_EEPROM};
  if (name.starts_with(".fuse")) return {REGION_FUSE};
  if (name.starts_with(".lock")) return {REGION_LOCK};
  if (name.starts_with(".signature")) return {REGION_SIGNATURE};
  if (starts_with_any(name, {".bss", ".noinit"})) return {REGION_RAM};
  if (starts_with_any(name, {".data", ".rodata"})) return {REGION_FLASH, REGION_RAM};
  if (starts_with_any(name, {".text", ".vectors", ".init", ".fini", ".progmem", ".trampolines"})) return {REGION_FLASH};
  if ((flags & MOX_SEC_CODE) != 0) return {REGION_FLASH};
  // Other allocated sections go where their flags say: without contents they take RAM only,
  // read-only contents stay in flash, writable ones are copied to RAM like .data.
  if ((flags & MOX_SEC_HAS_CONTENTS) == 0) return {REGION_RAM};
  if ((flags & MOX_SEC_READ_ONLY) != 0) return {REGION_FLASH};
  return {REGION_FLASH, REGION_RAM};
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

bool measure_handle(mox* handle, bool eeprom_image, file_usage& out, bool with_symbols) {
  const bool linked = (handle->flags & (MOX_EXECUTABLE | MOX_DYNAMIC)) != 0;
  out.layout = is_text_image(handle) ? LAYOUT_IMAGE : linked ? LAYOUT_ADDRESS : LAYOUT_NAMES;
  if (is_elf_without_avr(handle)) out.foreign_target = handle->target->name;
  out.note = device_note(handle);
  region_spans spans;
  for_each_section(handle, [&](mox*, mox_section* section) {
    if ((section->flags & MOX_SEC_ALLOCATED) == 0) return;
    if (out.layout == LAYOUT_IMAGE) return place_image_section(out, spans, section, eeprom_image);
    if (out.layout == LAYOUT_ADDRESS) return place_linked_section(out, spans, section);
    for (const region_kind region : regions_by_name(section->name, section->flags))
      add_section(out, region, section->name, section->size);
  });
  // Images keep no symbols, and a file without a symbol table has none to read.
  const bool symbols = with_symbols && out.layout != LAYOUT_IMAGE && (handle->flags & MOX_HAS_SYMBOLS) != 0;
  if (out.layout != LAYOUT_NAMES) {
    for (std::size_t region = 0; region < region_count; ++region) settle_spans(std::move(spans[region]), out.regions[region]);
    return !symbols || measure_symbols(handle, object_starts{}, out);
  }
  if (!add_common_symbols(handle, out)) return false;
  return !symbols || measure_symbols(handle, object_layout(handle), out);
}

void add_member(archive_total& archive, file_usage&& member, const std::string& member_name) {
  file_usage& whole = archive.usage;
  member_use line{member_name, {}};
  for (std::size_t region = 0; region < region_count; ++region) {
    region_use& total = whole.regions[region];
    region_use& part = member.regions[region];
    line.used[region] = part.used;
    total.used += part.used;
    total.present = total.present || part.present;
    // Members name their sections alike (.text, .data): one line per name, summed.
    for (section_use& section : part.sections) {
      const auto [at, added] = archive.section_at[region].try_emplace(section.name, total.sections.size());
      if (added) {
        total.sections.push_back(std::move(section));
      } else {
        total.sections[at->second].bytes += section.bytes;
      }
    }
    total.symbols.insert(total.symbols.end(), std::make_move_iterator(part.symbols.begin()),
                         std::make_move_iterator(part.symbols.end()));
  }
  if (!whole.note) whole.note = std::move(member.note);
  if (whole.foreign_target.empty()) whole.foreign_target = std::move(member.foreign_target);
  whole.members.push_back(std::move(line));
}

void finish_archive(archive_total& archive) {
  for (region_use& use : archive.usage.regions)
    std::stable_sort(use.symbols.begin(), use.symbols.end(), larger_symbol);
}

std::vector<const member_use*> largest_members(const file_usage& usage, region_kind region, std::size_t listed) {
  std::vector<const member_use*> members;
  members.reserve(usage.members.size());
  for (const member_use& member : usage.members)
    if (member.used[region] != 0) members.push_back(&member);
  const std::size_t shown = std::min(listed, members.size());
  std::partial_sort(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(shown), members.end(),
                    [region](const member_use* a, const member_use* b) {
                      if (a->used[region] != b->used[region]) return a->used[region] > b->used[region];
                      return a < b;
                    });
  members.resize(shown);
  return members;
}

std::uint64_t attributed_bytes(const std::vector<symbol_use>& symbols) {
  std::uint64_t bytes = 0;
  for (const symbol_use& symbol : symbols) bytes += symbol.bytes;
  return bytes;
}

}  // namespace memfit
