// Attributing placed bytes to the symbols that cover them, and archives summed member by member.
#include "tool/memfit/attribute.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "lib/mox.h"
#include "tool/memfit/place.h"

using namespace libmox;

namespace memfit {

namespace {

// Objects have no addresses, so each section placed in a region is given its own stretch of a
// made-up address space there, one after the other; symbols then cover bytes the same way in
// objects as in programs.
constexpr std::uint64_t not_placed = UINT64_MAX;
struct object_starts {
  std::unordered_map<const mox_section*, per_region<std::uint64_t>> sections;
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
  if ((symbol->flags & MOX_SYM_FUNCTION) != 0) return symbol_kind::code;
  return region == region_kind::flash && flash_only ? symbol_kind::progmem : symbol_kind::data;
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
  const bool flash_only = region_by_address(section->vma) == region_kind::flash;
  for (const std::uint64_t base : linked_addresses(section)) {
    if (symbol->value >= section->size) continue;
    const std::uint64_t length = std::min(size, section->size - symbol->value);
    const std::uint64_t start = base + symbol->value;
    const std::uint64_t end = length > UINT64_MAX - start ? UINT64_MAX : start + length;
    for (std::uint64_t at = start; at < end;) {
      const std::optional<region_kind> region = region_by_address(at);
      if (!region) break;
      const region_info& info = info_of(*region);
      const std::uint64_t piece_end = std::min(end, info.end);
      const address_span span{at - info.base, piece_end - info.base};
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
  per_region<std::uint64_t> common_start;
  common_start.fill(not_placed);
  common_start[region_kind::ram] = starts.common;
  const auto found = starts.sections.find(symbol->section);
  if (!common && found == starts.sections.end()) return;
  const per_region<std::uint64_t>& section_start = common ? common_start : found->second;
  // A common symbol's value is its size; the symbols follow one another in the *COM* row.
  const std::uint64_t offset = common ? common_offset : symbol->value;
  const std::uint64_t extent = common ? UINT64_MAX : symbol->section->size;
  if (common) common_offset = size > UINT64_MAX - common_offset ? UINT64_MAX : common_offset + size;
  if (offset >= extent) return;
  const std::uint64_t length = std::min(size, extent - offset);
  const std::vector<region_kind> placed = common ? std::vector<region_kind>{region_kind::ram}
                                                 : regions_by_name(symbol->section->name, symbol->section->flags);
  const bool flash_only = placed.size() == 1 && placed[0] == region_kind::flash;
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
  per_region<std::size_t> counts;
  for (const symbol_piece& piece : pieces) ++counts[piece.region];
  for (const region_kind region : all_regions) out.regions[region].symbols.reserve(counts[region]);
  per_region<std::uint64_t> covered;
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
    if (out.layout == layout_kind::address) return add_linked_pieces(symbol, size, pieces);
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
  per_region<std::uint64_t> next;
  for_each_section(handle, [&](mox*, mox_section* section) {
    if ((section->flags & MOX_SEC_ALLOCATED) == 0) return;
    per_region<std::uint64_t>& start = starts.sections.try_emplace(section).first->second;
    start.fill(not_placed);
    for (const region_kind region : regions_by_name(section->name, section->flags)) {
      start[region] = next[region];
      next[region] += section->size;
    }
  });
  starts.common = next[region_kind::ram];
  return starts;
}

}  // namespace

bool attribute_symbols(mox* handle, file_usage& usage) {
  // Images keep no symbols, and a file without a symbol table has none to read.
  if (usage.layout == layout_kind::image || (handle->flags & MOX_HAS_SYMBOLS) == 0) return true;
  if (usage.layout == layout_kind::address) return measure_symbols(handle, object_starts{}, usage);
  return measure_symbols(handle, object_layout(handle), usage);
}

symbol_summary summarise_symbols(const region_use& use, std::size_t listed) {
  symbol_summary summary;
  const std::size_t shown = std::min(listed, use.symbols.size());
  summary.listed.assign(use.symbols.begin(), use.symbols.begin() + static_cast<std::ptrdiff_t>(shown));
  summary.other_count = use.symbols.size() - shown;
  for (std::size_t i = shown; i < use.symbols.size(); ++i) summary.other_bytes += use.symbols[i].bytes;
  const std::uint64_t attributed = attributed_bytes(use.symbols);
  summary.unattributed = use.used > attributed ? use.used - attributed : 0;
  return summary;
}

void add_member(archive_total& archive, file_usage&& member, const std::string& member_name) {
  file_usage& whole = archive.usage;
  member_use line{member_name, {}};
  for (const region_kind region : all_regions) {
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
  for (region_use& use : archive.usage.regions) std::stable_sort(use.symbols.begin(), use.symbols.end(), larger_symbol);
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

member_summary summarise_members(const file_usage& usage, region_kind region) {
  member_summary summary;
  summary.listed = largest_members(usage, region, usage.members_listed);
  for (const member_use& member : usage.members) summary.in_region += member.used[region] != 0 ? 1 : 0;
  std::uint64_t listed_bytes = 0;
  for (const member_use* member : summary.listed) listed_bytes += member->used[region];
  summary.other_count = summary.in_region - summary.listed.size();
  summary.other_bytes = usage.regions[region].used - listed_bytes;
  return summary;
}

}  // namespace memfit
