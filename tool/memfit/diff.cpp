// Comparing two files region by region, section by section and symbol by symbol.
#include "tool/memfit/diff.h"

#include <algorithm>
#include <map>

#include "tool/memfit/report_text.h"

namespace memfit {

namespace {

// A linear search that returns 0 for a section absent from this side, so a section present in only
// one file shows 0 bytes on the other.
std::uint64_t bytes_named(const std::vector<section_use>& sections, const std::string& name) {
  for (const section_use& section : sections)
    if (section.name == name) return section.bytes;
  return 0;
}

// Sections in the old file's order, then those only the new file has.
region_diff diff_region(const region_use& old_use, const region_use& new_use, region_kind region) {
  // The total row carries the region's used bytes in each file; section rows follow.
  region_diff diff{region, {region_name(region), old_use.used, new_use.used}, {}};
  const std::vector<section_use> old_sections = merged_sections(old_use.sections);
  const std::vector<section_use> new_sections = merged_sections(new_use.sections);
  std::vector<std::string> names;
  for (const section_use& section : old_sections) names.push_back(section.name);
  // New sections join the list only if the old file lacks them, so each name gets one row.
  for (const section_use& section : new_sections)
    if (std::find(names.begin(), names.end(), section.name) == names.end()) names.push_back(section.name);
  for (const std::string& name : names)
    diff.sections.push_back({name, bytes_named(old_sections, name), bytes_named(new_sections, name)});
  return diff;
}

// A region is left out only when it has no size and neither file has it; sized regions always get
// a row, even at zero use.
std::vector<region_diff> diff_regions(const file_usage& old_usage, const file_usage& new_usage) {
  std::vector<region_diff> diffs;
  for (const region_kind region : all_regions) {
    const region_use& old_use = old_usage.regions[region];
    const region_use& new_use = new_usage.regions[region];
    if (!info_of(region).sized && !old_use.present && !new_use.present) continue;
    diffs.push_back(diff_region(old_use, new_use, region));
  }
  return diffs;
}

// Symbols matched by region and name; a name used twice (two static functions) is summed.
std::vector<symbol_change> diff_symbols(const file_usage& old_usage, const file_usage& new_usage) {
  std::vector<symbol_change> changes;
  for (const region_kind region : all_regions) {
    // A fresh map per region adds up every symbol of a name on each side. std::map iterates by
    // name, and the stable sort keeps that order (within region order) among equal changes.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> sides;
    for (const symbol_use& symbol : old_usage.regions[region].symbols) sides[symbol.name].first += symbol.bytes;
    for (const symbol_use& symbol : new_usage.regions[region].symbols) sides[symbol.name].second += symbol.bytes;
    for (const auto& [name, bytes] : sides)
      if (bytes.first != bytes.second) changes.push_back({region, name, bytes.first, bytes.second});
  }
  // Absolute difference without signed arithmetic, so shrinking cannot wrap the unsigned
  // subtraction.
  const auto size_of_change = [](const symbol_change& change) {
    return change.new_bytes > change.old_bytes ? change.new_bytes - change.old_bytes
                                               : change.old_bytes - change.new_bytes;
  };
  std::stable_sort(changes.begin(), changes.end(), [&](const symbol_change& a, const symbol_change& b) {
    return size_of_change(a) > size_of_change(b);
  });
  return changes;
}

bool unchanged(const diff_row& row) { return row.old_value == row.new_value; }

}  // namespace

// identical needs no symbol change, and every region total and section row equal on both sides.
// When symbols were not measured, only the regions decide.
usage_diff compare_usage(const file_usage& old_usage, const file_usage& new_usage) {
  usage_diff diff;
  diff.regions = diff_regions(old_usage, new_usage);
  diff.symbols = diff_symbols(old_usage, new_usage);
  diff.identical =
      diff.symbols.empty() && std::all_of(diff.regions.begin(), diff.regions.end(), [](const region_diff& r) {
        return unchanged(r.total) && std::all_of(r.sections.begin(), r.sections.end(), unchanged);
      });
  return diff;
}

// Only sides that differ reach here, so at most one of the two is zero.
const char* change_word(const symbol_change& change) {
  if (change.old_bytes == 0) return "added";
  if (change.new_bytes == 0) return "removed";
  return change.new_bytes > change.old_bytes ? "grown" : "shrunk";
}

// A region passes when it has no limit, did not grow, or grew by no more than its limit. Checking
// new <= old first keeps the subtraction from wrapping. Example: 100 to 130 with a limit of 29
// fails, while a limit of 30 passes.
std::vector<std::string> growth_failures(const usage_diff& diff, const growth_limits& limits) {
  std::vector<std::string> failures;
  for (const region_diff& region : diff.regions) {
    const std::optional<std::uint64_t>& allowed = limits[region.region];
    const diff_row& row = region.total;
    if (!allowed || row.new_value <= row.old_value || row.new_value - row.old_value <= *allowed) continue;
    failures.push_back(row.name + " grew by " + bytes_text(row.new_value - row.old_value) + ", more than the " +
                       std::to_string(*allowed) + " that --max-growth allows");
  }
  return failures;
}

// Not fitting outranks excess growth, which outranks having no limits.
const char* comparison_outcome(const comparison& compared) {
  if (!compared.judged.failures.empty()) return "does not fit";
  if (!compared.growth.empty()) return "grew more than allowed";
  return compared.judged.no_limits ? "no limits" : "fits";
}

}  // namespace memfit
