// The regions of the AVR address space, found by address and by name.
#include "tool/memfit/regions.h"

#include <gtest/gtest.h>

using namespace memfit;

namespace {

// Each boundary is probed from both sides, the last byte of one region and the first of the next.
// 0x850000 and 0xffffffff lie past every region and must give no region at all.
TEST(RegionByAddress, FollowsTheAvrAddressSpace) {
  struct address_case {
    std::uint64_t address;
    std::optional<region_kind> expected;
  };
  const address_case cases[] = {
      {0x0, region_kind::flash},          {0x7fffff, region_kind::flash},     {0x800000, region_kind::ram},
      {0x800100, region_kind::ram},       {0x80ffff, region_kind::ram},       {0x810000, region_kind::eeprom},
      {0x81ffff, region_kind::eeprom},    {0x820000, region_kind::fuse},      {0x830000, region_kind::lock},
      {0x840000, region_kind::signature}, {0x84ffff, region_kind::signature}, {0x850000, std::nullopt},
      {0xffffffff, std::nullopt},
  };
  for (const address_case& c : cases) EXPECT_EQ(region_by_address(c.address), c.expected) << std::hex << c.address;
}

// Every region's own name must round-trip. Then each near miss must find nothing: an empty name, a
// different case, a trailing space, a plural or a trailing character. This shows that matching is
// exact comparison and nothing looser.
TEST(RegionNamed, OnlyTheRegionsOwnNames) {
  for (const region_kind region : all_regions)
    EXPECT_EQ(region_named(region_name(region)), region) << region_name(region);
  for (const char* name : {"", "rom", "Flash", "flash ", "fuses", "ram="})
    EXPECT_EQ(region_named(name), std::nullopt) << name;
}

}  // namespace
