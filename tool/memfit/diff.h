// Two files compared: what changed by region, section and symbol, computed once for the growth gate and the writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tool/memfit/limits.h"
#include "tool/memfit/usage.h"

namespace memfit {

/// One line of a comparison: a region's or a section's bytes in the old and the new file.
struct diff_row {
  std::string name;
  std::uint64_t old_value = 0;
  std::uint64_t new_value = 0;
};

struct region_diff {
  region_kind region;
  diff_row total;
  std::vector<diff_row> sections;  // the old file's order, then those only the new one has
};

/// A symbol whose bytes in a region differ; 0 on the side that lacks it.
struct symbol_change {
  region_kind region;
  std::string name;
  std::uint64_t old_bytes = 0;
  std::uint64_t new_bytes = 0;
};

struct usage_diff {
  std::vector<region_diff> regions;
  std::vector<symbol_change> symbols;  // largest change first; empty unless symbols were measured
  bool identical = false;              // no region, section or symbol differs
};

[[nodiscard]] usage_diff compare_usage(const file_usage& old_usage, const file_usage& new_usage);
/// "added", "removed", "grown" or "shrunk".
[[nodiscard]] const char* change_word(const symbol_change& change);

/// --max-growth: the bytes each region may grow by, unset for no limit.
using growth_limits = per_region<std::optional<std::uint64_t>>;
/// A message for each region that grew by more than its limit allows.
[[nodiscard]] std::vector<std::string> growth_failures(const usage_diff& diff, const growth_limits& limits);

/// A comparison as the writers get it: both files, the limits and the verdict in force for the new
/// one (the device it is built for now), what changed, and the regions that grew too much.
struct comparison {
  const file_usage& old_usage;
  const file_usage& new_usage;
  const device_limits& limits;
  const verdict& judged;
  const usage_diff& diff;
  const std::vector<std::string>& growth;
};

/// "does not fit", "grew more than allowed", "no limits" or "fits".
[[nodiscard]] const char* comparison_outcome(const comparison& compared);

}  // namespace memfit
