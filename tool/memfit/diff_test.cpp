// Comparing two files and the growth gate.
#include "tool/memfit/diff.h"

#include <gtest/gtest.h>

using namespace memfit;

namespace {

// Builds a usage with only flash present, one .text section holding all the used bytes, and each
// symbol's bytes and size set equal.
file_usage with_flash(std::uint64_t used, std::initializer_list<std::pair<const char*, std::uint64_t>> symbols) {
  file_usage usage;
  usage.regions[region_kind::flash].used = used;
  usage.regions[region_kind::flash].present = true;
  usage.regions[region_kind::flash].sections.push_back({".text", used});
  for (const auto& [name, bytes] : symbols) {
    symbol_use symbol;
    symbol.name = name;
    symbol.bytes = bytes;
    symbol.size = bytes;
    usage.regions[region_kind::flash].symbols.push_back(symbol);
  }
  return usage;
}

// Symbols are matched by name; the largest change comes first, whichever way it goes.
TEST(Compare, SymbolChangesLargestFirst) {
  // The changes are new +61, shrinks -25, gone -10 and grows +4; kept is unchanged and must not
  // appear. The sort compares sizes of change regardless of direction.
  const file_usage old_usage = with_flash(100, {{"kept", 40}, {"gone", 10}, {"grows", 20}, {"shrinks", 30}});
  const file_usage new_usage = with_flash(130, {{"kept", 40}, {"grows", 24}, {"shrinks", 5}, {"new", 61}});
  const usage_diff diff = compare_usage(old_usage, new_usage);
  EXPECT_FALSE(diff.identical);
  struct wanted_change {
    const char* name;
    std::uint64_t old_bytes, new_bytes;
    const char* word;
  };
  const wanted_change wanted[] = {
      {"new", 0, 61, "added"}, {"shrinks", 30, 5, "shrunk"}, {"gone", 10, 0, "removed"}, {"grows", 20, 24, "grown"}};
  ASSERT_EQ(diff.symbols.size(), std::size(wanted));
  for (std::size_t i = 0; i < std::size(wanted); ++i) {
    EXPECT_EQ(diff.symbols[i].name, wanted[i].name);
    EXPECT_EQ(diff.symbols[i].old_bytes, wanted[i].old_bytes);
    EXPECT_EQ(diff.symbols[i].new_bytes, wanted[i].new_bytes);
    EXPECT_STREQ(change_word(diff.symbols[i]), wanted[i].word);
  }
  EXPECT_TRUE(compare_usage(old_usage, old_usage).identical);
}

// The limit is inclusive: growing 30 with 29 allowed fails, with 30 it passes. No limit never
// fails, and a shrink or no change passes even with a limit of 0.
TEST(Compare, GrowthAboveTheLimitFails) {
  struct growth_case {
    std::uint64_t old_used, new_used;
    std::optional<std::uint64_t> allowed;
    std::size_t failures;
  };
  const growth_case cases[] = {
      {100, 130, 29, 1}, {100, 130, 30, 0}, {100, 130, std::nullopt, 0}, {130, 100, 0, 0}, {100, 100, 0, 0},
  };
  for (const growth_case& c : cases) {
    growth_limits limits;
    limits[region_kind::flash] = c.allowed;
    const std::vector<std::string> failures =
        growth_failures(compare_usage(with_flash(c.old_used, {}), with_flash(c.new_used, {})), limits);
    EXPECT_EQ(failures.size(), c.failures) << c.old_used << " -> " << c.new_used;
  }
  growth_limits limits;
  limits[region_kind::flash] = 29;
  EXPECT_EQ(growth_failures(compare_usage(with_flash(100, {}), with_flash(130, {})), limits),
            std::vector<std::string>{"flash grew by 30 bytes, more than the 29 that --max-growth allows"});
}

}  // namespace
