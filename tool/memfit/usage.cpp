// Views of one file's use that every later stage needs.
#include "tool/memfit/usage.h"

#include <string_view>
#include <unordered_map>

namespace memfit {

std::vector<region_kind> shown_regions(const file_usage& usage) {
  std::vector<region_kind> regions;
  for (const region_kind region : all_regions)
    if (info_of(region).sized || usage.regions[region].present) regions.push_back(region);
  return regions;
}

std::vector<section_use> merged_sections(const std::vector<section_use>& sections) {
  std::vector<section_use> merged;
  // An object may have thousands of sections; finding each name by a scan would be quadratic.
  std::unordered_map<std::string_view, std::size_t> index;
  for (const section_use& section : sections) {
    const auto [found, added] = index.try_emplace(section.name, merged.size());
    if (added) {
      merged.push_back(section);
    } else {
      merged[found->second].bytes += section.bytes;
    }
  }
  return merged;
}

std::uint64_t attributed_bytes(const std::vector<symbol_use>& symbols) {
  std::uint64_t bytes = 0;
  for (const symbol_use& symbol : symbols) bytes += symbol.bytes;
  return bytes;
}

}  // namespace memfit
