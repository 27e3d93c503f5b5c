// Sorting sections into regions by address and by name.
#include "tool/memfit/place.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>

#include "lib/mox.h"
#include "tool/memfit/memfit_test_util.h"

using namespace libmox;

using namespace memfit;
using memfit::test_util::handle_ptr;

namespace {

// Flags of a section whose bytes are loaded into memory; tests add CODE, DATA or READ_ONLY on top.
constexpr mox_section_flags loaded = MOX_SEC_ALLOCATED | MOX_SEC_LOADED | MOX_SEC_HAS_CONTENTS;

struct wanted_section {
  const char* name;
  mox_section_flags flags;
  std::uint64_t vma, lma, size;
};

// A handle of the named target with hand-made sections, as a reader would have left it.
handle_ptr handle_with(const char* target, mox_flagword handle_flags, std::initializer_list<wanted_section> sections) {
  // The memory handle is opened over a single static byte; every section the test needs is then
  // created on it with its own addresses and sizes.
  static const std::uint8_t byte = 0;
  handle_ptr handle(mox_open_memory("test", target, &byte, 1));
  // An empty handle goes back to the caller, whose ASSERT_TRUE reports the failure.
  if (!handle) return handle;
  // The flags are added to the handle's own, e.g. MOX_EXECUTABLE, which makes place_handle place
  // the sections by address.
  handle->flags |= handle_flags;
  for (const wanted_section& wanted : sections) {
    mox_section* section = mox_section_create(handle.get(), wanted.name, wanted.flags);
    // Returning null drops the handle, and handle_closer closes it.
    if (section == nullptr) return nullptr;
    section->vma = wanted.vma;
    section->lma = wanted.lma;
    section->size = wanted.size;
  }
  return handle;
}

// Section names in the order place_handle recorded them for the region.
std::vector<std::string> names_of(const region_use& use) {
  std::vector<std::string> names;
  for (const section_use& section : use.sections) names.push_back(section.name);
  return names;
}

// Names are checked before flags, so ".rodata.table" counts to flash and RAM even though it is
// read-only, while ".progmem.data" matches none of the data prefixes and stays in flash. Only
// unknown names such as ".mytable" fall through to the flag rules.
TEST(RegionsByName, FollowsTheAvrLinkerScripts) {
  constexpr mox_section_flags code = loaded | MOX_SEC_CODE | MOX_SEC_READ_ONLY;
  constexpr mox_section_flags data = loaded | MOX_SEC_DATA;
  constexpr mox_section_flags rodata = loaded | MOX_SEC_READ_ONLY | MOX_SEC_DATA;
  constexpr mox_section_flags zeroed = MOX_SEC_ALLOCATED;
  struct name_case {
    const char* name;
    mox_section_flags flags;
    std::vector<region_kind> expected;
  };
  const name_case cases[] = {
      {".text", code, {region_kind::flash}},
      {".text.main", code, {region_kind::flash}},
      {".vectors", code, {region_kind::flash}},
      {".init0", code, {region_kind::flash}},
      {".init9", code, {region_kind::flash}},
      {".fini0", code, {region_kind::flash}},
      {".trampolines", code, {region_kind::flash}},
      {".progmem.data", rodata, {region_kind::flash}},
      {".progmem.gcc_sw_table", rodata, {region_kind::flash}},
      {".rodata.table", rodata, {region_kind::flash, region_kind::ram}},
      {".data", data, {region_kind::flash, region_kind::ram}},
      {".data.level", data, {region_kind::flash, region_kind::ram}},
      {".bss.flag", zeroed, {region_kind::ram}},
      {".noinit", zeroed, {region_kind::ram}},
      {".eeprom", data, {region_kind::eeprom}},
      {".fuse", data, {region_kind::fuse}},
      {".lock", data, {region_kind::lock}},
      {".signature", data, {region_kind::signature}},
      {".mycode", code, {region_kind::flash}},     // code under any name
      {".mytable", rodata, {region_kind::flash}},  // read-only contents stay in flash
      {".myvars", data, {region_kind::flash, region_kind::ram}},
      {".mybuffer", zeroed, {region_kind::ram}},
  };
  for (const name_case& c : cases) EXPECT_EQ(regions_by_name(c.name, c.flags), c.expected) << c.name;
}

// For "a bootloader's version record" the sorted events cut the spans into [0x7e00,0x7ffe) at
// depth 1, [0x7ffe,0x8000) at depth 2 and [0x8000,0x8014) at depth 1: 0x1fe + 2 + 0x14 = 0x214
// bytes used in one merged span, and 2 bytes overlap.
TEST(SettleSpans, CountsEachAddressOnce) {
  struct span_case {
    const char* what;
    std::vector<address_span> spans;
    std::uint64_t used;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
    std::uint64_t overlap_bytes;
    unsigned most_writes;
    address_span overlap_extent;
  };
  // For "three deep" the pieces are [0,2) at depth 1, [2,4) at 2, [4,5) at 3, [5,6) at 2 and [6,8)
  // at 1, so 4 bytes overlap across [2,6) and the deepest point is written 3 times.
  const span_case cases[] = {
      {"none", {}, 0, {}, 0, 0, {}},
      {"apart, out of order", {{20, 30}, {0, 10}}, 20, {{0, 10}, {20, 30}}, 0, 0, {}},
      {"touching", {{0, 10}, {10, 12}}, 12, {{0, 12}}, 0, 0, {}},
      {"a bootloader's version record",
       {{0x7e00, 0x8000}, {0x7ffe, 0x8014}},
       0x214,
       {{0x7e00, 0x8014}},
       2,
       2,
       {0x7ffe, 0x8000}},
      {"three deep", {{0, 8}, {2, 6}, {4, 5}}, 8, {{0, 8}}, 4, 3, {2, 6}},
      {"the same twice", {{4, 8}, {4, 8}}, 4, {{4, 8}}, 4, 2, {4, 8}},
      {"empty spans", {{5, 5}, {9, 3}}, 0, {}, 0, 0, {}},
  };
  for (const span_case& c : cases) {
    SCOPED_TRACE(c.what);
    region_use use;
    settle_spans(c.spans, use);
    EXPECT_EQ(use.used, c.used);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
    for (const address_span& span : use.spans) merged.emplace_back(span.first, span.end);
    EXPECT_EQ(merged, c.merged);
    EXPECT_EQ(use.overlap.bytes, c.overlap_bytes);
    EXPECT_EQ(use.overlap.most_writes, c.most_writes);
    // The extent is compared only when there is an overlap to bound.
    if (c.overlap_bytes == 0) continue;
    EXPECT_EQ(use.overlap.extent.first, c.overlap_extent.first);
    EXPECT_EQ(use.overlap.extent.end, c.overlap_extent.end);
  }
}

// .text has contents at load address 0 in flash, and its run address is in flash too, so it counts
// there once: 10 bytes. .data counts its 4 bytes at load address 0x10 in flash and again at its
// run address in RAM, so flash has 14. .bss has no contents and counts only in RAM, giving 4 + 2 =
// 6.
TEST(PlaceHandle, LinkedProgramsGoByAddress) {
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
  ASSERT_TRUE(place_handle(handle.get(), {}, usage));
  EXPECT_EQ(usage.layout, layout_kind::address);
  EXPECT_EQ(usage.regions[region_kind::flash].used, 14U);
  EXPECT_EQ(names_of(usage.regions[region_kind::flash]), (std::vector<std::string>{".text", ".data"}));
  EXPECT_EQ(usage.regions[region_kind::ram].used, 6U);
  EXPECT_EQ(usage.regions[region_kind::eeprom].used, 8U);
  EXPECT_FALSE(usage.regions[region_kind::fuse].present);
  EXPECT_EQ(usage.regions[region_kind::lock].used, 1U);
  EXPECT_EQ(usage.regions[region_kind::signature].used, 3U);
  EXPECT_EQ(shown_regions(usage).size(), 5U);  // flash, ram and eeprom always; lock and signature present
  EXPECT_FALSE(usage.note.has_value());
}

// As an .eep file, .sec1's 16 bytes at 0 count to EEPROM from offset 0, where .sec2's 4 bytes also
// land, so 4 bytes overlap. .sec3 adds the last EEPROM byte, giving 16 + 1 = 17, and its other
// byte goes to the fuses. Read as flash, EEPROM holds only 4 + 1 = 5.
TEST(PlaceHandle, ImagesGoByTheAddressOfEachByte) {
  // 16 bytes at 0, 4 at 0x810000 (EEPROM), 2 that cross from the end of EEPROM into the fuses,
  // and 3 past every region.
  for (const char* target : {"ihex", "srec"}) {
    for (const bool eeprom_image : {false, true}) {
      SCOPED_TRACE(std::string(target) + (eeprom_image ? " as eeprom" : " as flash"));
      const handle_ptr handle = handle_with(target, MOX_NO_FLAGS,
                                            {{".sec1", loaded, 0, 0, 16},
                                             {".sec2", loaded, 0x810000, 0x810000, 4},
                                             {".sec3", loaded, 0x81ffff, 0x81ffff, 2},
                                             {".sec4", loaded, 0x850000, 0x850000, 3}});
      ASSERT_TRUE(handle);
      file_usage usage;
      // Brace-initialises place_options, setting its eeprom_image field.
      ASSERT_TRUE(place_handle(handle.get(), {eeprom_image}, usage));
      EXPECT_EQ(usage.layout, layout_kind::image);
      // An .eep file's bytes from 0 are EEPROM bytes from 0, where .sec2 lies too.
      EXPECT_EQ(usage.regions[region_kind::flash].used, eeprom_image ? 0U : 16U);
      EXPECT_EQ(usage.regions[region_kind::eeprom].used, eeprom_image ? 17U : 5U);
      EXPECT_EQ(usage.regions[region_kind::eeprom].overlap.bytes, eeprom_image ? 4U : 0U);
      EXPECT_EQ(names_of(usage.regions[region_kind::eeprom]),
                eeprom_image ? (std::vector<std::string>{".sec1", ".sec2", ".sec3"})
                             : (std::vector<std::string>{".sec2", ".sec3"}));
      EXPECT_EQ(usage.regions[region_kind::fuse].used, 1U);
      EXPECT_EQ(usage.regions[region_kind::ram].used, 0U);
      // The 3 bytes beyond every region stay together as one unplaced span with their absolute
      // addresses.
      ASSERT_EQ(usage.unplaced.size(), 1U);
      EXPECT_EQ(usage.unplaced[0].first, 0x850000U);
      EXPECT_EQ(usage.unplaced[0].end, 0x850003U);
    }
  }
}

// By name, .vectors 104 + .init0 4 + .data 2 give 110 bytes of flash, and .data 2 + .bss 3 give 5
// of RAM. .comment is not allocated and is skipped.
TEST(PlaceHandle, ObjectsGoByNameWithCommonSymbolsInRam) {
  const handle_ptr handle = handle_with("elf32-avr", MOX_NO_FLAGS,
                                        {{".vectors", loaded | MOX_SEC_CODE, 0, 0, 104},
                                         {".init0", loaded | MOX_SEC_CODE, 0, 0, 4},
                                         {".data", loaded, 0, 0, 2},
                                         {".bss", MOX_SEC_ALLOCATED, 0, 0, 3},
                                         {".comment", MOX_SEC_HAS_CONTENTS, 0, 0, 20}});
  ASSERT_TRUE(handle);
  file_usage usage;
  ASSERT_TRUE(place_handle(handle.get(), {}, usage));
  EXPECT_EQ(usage.layout, layout_kind::names);
  EXPECT_EQ(usage.regions[region_kind::flash].used, 110U);
  EXPECT_EQ(usage.regions[region_kind::ram].used, 5U);
  // An object is placed by name without addresses, so its regions are given no spans.
  EXPECT_TRUE(usage.regions[region_kind::flash].spans.empty());
}

}  // namespace
