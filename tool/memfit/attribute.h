// Who the placed bytes belong to: the sized symbols of a file, and the members of an archive taken as a whole.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tool/memfit/usage.h"

namespace libmox {
struct mox;
}

namespace memfit {

/// Gives each placed region of `usage` its sized symbols, by the rules its sections were placed
/// by; each byte goes to at most one symbol. Images and files without a symbol table have none.
/// False, with the library's error set, when the symbols cannot be read.
[[nodiscard]] bool attribute_symbols(libmox::mox* handle, file_usage& usage);

/// A region's symbols as listed: the largest `listed`, then what the others and no symbol cover.
struct symbol_summary {
  std::vector<symbol_use> listed;
  std::size_t other_count = 0;
  std::uint64_t other_bytes = 0;
  std::uint64_t unattributed = 0;  // the region's bytes no sized symbol covers
};
[[nodiscard]] symbol_summary summarise_symbols(const region_use& use, std::size_t listed);

/// An archive measured as a whole, while its members are added.
struct archive_total {
  file_usage usage;
  per_region<std::unordered_map<std::string, std::size_t>> section_at;  // name -> index
};

/// Adds a member's figures to the archive's: used bytes, sections (summed by name), symbols, and
/// the member's own line; the first device note found stands for the archive.
void add_member(archive_total& archive, file_usage&& member, const std::string& member_name);
/// Orders the symbols of all members, largest first, once every member is in.
void finish_archive(archive_total& archive);

/// The members of `usage` with the most bytes in `region`, at most `listed`, largest first; ties
/// keep the archive's order.
[[nodiscard]] std::vector<const member_use*> largest_members(const file_usage& usage, region_kind region,
                                                             std::size_t listed);

/// A region's largest members (as many as the file lists), and how many others hold its other bytes.
struct member_summary {
  std::vector<const member_use*> listed;
  std::size_t in_region = 0;  // members with bytes in the region
  std::size_t other_count = 0;
  std::uint64_t other_bytes = 0;
};
[[nodiscard]] member_summary summarise_members(const file_usage& usage, region_kind region);

}  // namespace memfit
