// Sorting sections into regions by address and by name.
#include "tool/memfit/measure.h"

#include <gtest/gtest.h>

namespace {

TEST(RegionByAddress, FollowsTheAvrAddressSpace) {
  struct address_case {
    std::uint64_t address;
    std::optional<region_kind> expected;
  };
  const address_case cases[] = {
      {0x0, REGION_FLASH},         {0x7fffff, REGION_FLASH},     {0x800000, REGION_RAM},
      {0x800100, REGION_RAM},      {0x80ffff, REGION_RAM},       {0x810000, REGION_EEPROM},
      {0x81ffff, REGION_EEPROM},   {0x820000, REGION_FUSE},      {0x830000, REGION_LOCK},
      {0x840000, REGION_SIGNATURE}, {0x84ffff, REGION_SIGNATURE}, {0x850000, std::nullopt},
      {0xffffffff, std::nullopt},
  };
  for (const address_case& c : cases) EXPECT_EQ(region_by_address(c.address), c.expected) << std::hex << c.address;
}

TEST(RegionsByName, CountsDataTwiceAndIgnoresTheRest) {
  struct name_case {
    const char* name;
    std::vector<region_kind> expected;
  };
  const name_case cases[] = {
      {".text", {REGION_FLASH}},
      {".text.main", {REGION_FLASH}},
      {".progmem.data", {REGION_FLASH}},
      {".rodata.table", {REGION_FLASH}},
      {".data", {REGION_FLASH, REGION_RAM}},
      {".data.level", {REGION_FLASH, REGION_RAM}},
      {".bss.flag", {REGION_RAM}},
      {".noinit", {REGION_RAM}},
      {".eeprom", {REGION_EEPROM}},
      {".comment", {}},
      {"text", {}},
      {".debug_info", {}},
  };
  for (const name_case& c : cases) EXPECT_EQ(regions_by_name(c.name), c.expected) << c.name;
}

}  // namespace
