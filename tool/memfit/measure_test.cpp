// Sorting sections into regions by address and by name.
#include "tool/memfit/measure.h"

#include <gtest/gtest.h>

#include <memory>

#include "lib/mox.h"
#include "tool/memfit/memfit_report.h"

using namespace libmox;

namespace {

struct handle_closer {
  void operator()(mox* handle) const { static_cast<void>(mox_close(handle)); }
};
using handle_ptr = std::unique_ptr<mox, handle_closer>;

constexpr mox_section_flags loaded = MOX_SEC_ALLOCATED | MOX_SEC_LOADED | MOX_SEC_HAS_CONTENTS;

struct wanted_section {
  const char* name;
  mox_section_flags flags;
  std::uint64_t vma, lma, size;
};

// A handle of the named target with hand-made sections, as a reader would have left it.
handle_ptr handle_with(const char* target, mox_flagword handle_flags, std::initializer_list<wanted_section> sections) {
  static const std::uint8_t byte = 0;
  handle_ptr handle(mox_open_memory("test", target, &byte, 1));
  if (!handle) return handle;
  handle->flags |= handle_flags;
  for (const wanted_section& wanted : sections) {
    mox_section* section = mox_section_create(handle.get(), wanted.name, wanted.flags);
    if (section == nullptr) return nullptr;
    section->vma = wanted.vma;
    section->lma = wanted.lma;
    section->size = wanted.size;
  }
  return handle;
}

std::vector<std::string> names_of(const region_use& use) {
  std::vector<std::string> names;
  for (const section_use& section : use.sections) names.push_back(section.name);
  return names;
}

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

TEST(MeasureHandle, LinkedProgramsGoByAddress) {
  const handle_ptr handle = handle_with("elf32-avr", MOX_EXECUTABLE,
                                        {{".text", loaded | MOX_SEC_CODE, 0, 0, 10},
                                         {".data", loaded, 0x800100, 0x10, 4},
                                         {".bss", MOX_SEC_ALLOCATED, 0x800104, 0x800104, 2},
                                         {".eeprom", loaded, 0x810000, 0x810000, 8},
                                         {".lock", loaded, 0x830000, 0x830000, 1},
                                         {".signature", loaded, 0x840000, 0x840000, 3},
                                         // Its contents lie past the end of the image: passed over.
                                         {".comment", MOX_SEC_HAS_CONTENTS, 0, 0, 20}});
  ASSERT_TRUE(handle);
  file_usage usage;
  measure_handle(handle.get(), false, usage);
  EXPECT_EQ(usage.layout, LAYOUT_ADDRESS);
  EXPECT_EQ(usage.regions[REGION_FLASH].used, 14U);
  EXPECT_EQ(names_of(usage.regions[REGION_FLASH]), (std::vector<std::string>{".text", ".data"}));
  EXPECT_EQ(usage.regions[REGION_RAM].used, 6U);
  EXPECT_EQ(usage.regions[REGION_EEPROM].used, 8U);
  EXPECT_FALSE(usage.regions[REGION_FUSE].present);
  EXPECT_EQ(usage.regions[REGION_LOCK].used, 1U);
  EXPECT_EQ(usage.regions[REGION_SIGNATURE].used, 3U);
  EXPECT_EQ(shown_regions(usage).size(), 5U);  // flash, ram and eeprom always; lock and signature present
  EXPECT_FALSE(usage.note.has_value());
}

TEST(MeasureHandle, ImagesCountToFlashOrEeprom) {
  for (const char* target : {"ihex", "srec"}) {
    for (const bool eeprom_image : {false, true}) {
      SCOPED_TRACE(std::string(target) + (eeprom_image ? " as eeprom" : " as flash"));
      const handle_ptr handle = handle_with(
          target, MOX_NO_FLAGS, {{".sec1", loaded, 0, 0, 16}, {".sec2", loaded, 0x810000, 0x810000, 4}});
      ASSERT_TRUE(handle);
      file_usage usage;
      measure_handle(handle.get(), eeprom_image, usage);
      EXPECT_EQ(usage.layout, LAYOUT_IMAGE);
      const region_kind counted = eeprom_image ? REGION_EEPROM : REGION_FLASH;
      const region_kind other = eeprom_image ? REGION_FLASH : REGION_EEPROM;
      EXPECT_EQ(usage.regions[counted].used, 20U);
      EXPECT_EQ(names_of(usage.regions[counted]), (std::vector<std::string>{".sec1", ".sec2"}));
      EXPECT_EQ(usage.regions[other].used, 0U);
      EXPECT_EQ(usage.regions[REGION_RAM].used, 0U);
    }
  }
}

}  // namespace
