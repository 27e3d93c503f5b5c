// Sorting sections into regions by address and by name.
#include "tool/memfit/measure.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>

#include "lib/mox.h"
#include "tool/memfit/memfit_report.h"

using namespace libmox;

using namespace memfit;

namespace {

// Deleter for handle_ptr, so a handle is closed on every way out of a test, including the early
// return an ASSERT makes. The result of mox_close is discarded because a test has nothing to do
// with it.
struct handle_closer {
  void operator()(mox* handle) const { static_cast<void>(mox_close(handle)); }
};
using handle_ptr = std::unique_ptr<mox, handle_closer>;

// Flags of a section whose contents are in the file and are loaded into memory. The tables below
// add code, data or read-only flags to it.
constexpr mox_section_flags loaded = MOX_SEC_ALLOCATED | MOX_SEC_LOADED | MOX_SEC_HAS_CONTENTS;

// One section for handle_with to create: its name and flags, and the vma, lma and size copied onto
// the new section.
struct wanted_section {
  const char* name;
  mox_section_flags flags;
  std::uint64_t vma, lma, size;
};

// A handle of the named target with hand-made sections, as a reader would have left it.
handle_ptr handle_with(const char* target, mox_flagword handle_flags, std::initializer_list<wanted_section> sections) {
  // mox_open_memory is given a one-byte image. The byte is static so that it outlives this
  // function and any handle made from it. A section larger than this byte, such as a 20-byte
  // .comment, has contents past the end of the image.
  static const std::uint8_t byte = 0;
  handle_ptr handle(mox_open_memory("test", target, &byte, 1));
  // An empty handle goes back as it is, and the caller's ASSERT_TRUE reports it.
  if (!handle) return handle;
  // Flags such as MOX_EXECUTABLE are ORed onto the handle so that it looks like a linked program
  // rather than an object.
  handle->flags |= handle_flags;
  for (const wanted_section& wanted : sections) {
    mox_section* section = mox_section_create(handle.get(), wanted.name, wanted.flags);
    // Returning nullptr builds an empty handle_ptr; the local handle's destructor still closes
    // what was opened.
    if (section == nullptr) return nullptr;
    section->vma = wanted.vma;
    section->lma = wanted.lma;
    section->size = wanted.size;
  }
  return handle;
}

// The section names of a region in the order the measurement recorded them, so that an order can
// be compared with one EXPECT_EQ.
std::vector<std::string> names_of(const region_use& use) {
  std::vector<std::string> names;
  for (const section_use& section : use.sections) names.push_back(section.name);
  return names;
}

// Each pair of cases is the last address of one region and the first of the next, such as 0x7fffff
// for flash and 0x800000 for RAM. Anything from 0x850000 up belongs to no region.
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
  // std::hex makes a failure print the address in the same form as the table.
  for (const address_case& c : cases) EXPECT_EQ(region_by_address(c.address), c.expected) << std::hex << c.address;
}

// The name decides before the flags do. .rodata.table and .mytable carry the same flags, but only
// .rodata.table also takes RAM. Names the table does not know fall back to their flags: code and
// read-only contents go to flash only, writable contents to flash and RAM, and allocated-only
// sections to RAM.
TEST(RegionsByName, FollowsTheAvrLinkerScripts) {
  constexpr mox_section_flags code = loaded | MOX_SEC_CODE | MOX_SEC_READ_ONLY;
  constexpr mox_section_flags data = loaded | MOX_SEC_DATA;
  constexpr mox_section_flags rodata = loaded | MOX_SEC_READ_ONLY | MOX_SEC_DATA;
  // Allocated but with no contents in the file, as a .bss or .noinit section is.
  constexpr mox_section_flags zeroed = MOX_SEC_ALLOCATED;
  struct name_case {
    const char* name;
    mox_section_flags flags;
    std::vector<region_kind> expected;
  };
  const name_case cases[] = {
      {".text", code, {REGION_FLASH}},
      {".text.main", code, {REGION_FLASH}},
      {".vectors", code, {REGION_FLASH}},
      {".init0", code, {REGION_FLASH}},
      {".init9", code, {REGION_FLASH}},
      {".fini0", code, {REGION_FLASH}},
      {".trampolines", code, {REGION_FLASH}},
      {".progmem.data", rodata, {REGION_FLASH}},
      {".progmem.gcc_sw_table", rodata, {REGION_FLASH}},
      {".rodata.table", rodata, {REGION_FLASH, REGION_RAM}},
      {".data", data, {REGION_FLASH, REGION_RAM}},
      {".data.level", data, {REGION_FLASH, REGION_RAM}},
      {".bss.flag", zeroed, {REGION_RAM}},
      {".noinit", zeroed, {REGION_RAM}},
      {".eeprom", data, {REGION_EEPROM}},
      {".fuse", data, {REGION_FUSE}},
      {".lock", data, {REGION_LOCK}},
      {".signature", data, {REGION_SIGNATURE}},
      {".mycode", code, {REGION_FLASH}},       // code under any name
      {".mytable", rodata, {REGION_FLASH}},    // read-only contents stay in flash
      {".myvars", data, {REGION_FLASH, REGION_RAM}},
      {".mybuffer", zeroed, {REGION_RAM}},
  };
  for (const name_case& c : cases) EXPECT_EQ(regions_by_name(c.name, c.flags), c.expected) << c.name;
}

// Spans are half-open [first, end). Touching spans therefore merge without overlap: {0,10} and
// {10,12} become {0,12}, with 12 bytes used.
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
  // Worked cases. In the bootloader case, {0x7e00,0x8000} and {0x7ffe,0x8014} join to
  // 0x7e00-0x8014, which is 0x214 bytes, and 0x7ffe-0x8000 is written twice (2 bytes). In "three
  // deep", 2..6 is covered at least twice (4 bytes), and address 4 is covered three times. Spans
  // with first >= end add nothing.
  const span_case cases[] = {
      {"none", {}, 0, {}, 0, 0, {}},
      {"apart, out of order", {{20, 30}, {0, 10}}, 20, {{0, 10}, {20, 30}}, 0, 0, {}},
      {"touching", {{0, 10}, {10, 12}}, 12, {{0, 12}}, 0, 0, {}},
      {"a bootloader's version record", {{0x7e00, 0x8000}, {0x7ffe, 0x8014}}, 0x214, {{0x7e00, 0x8014}}, 2, 2,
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
    // The extent means nothing when there is no overlap, so it is checked only when overlap_bytes
    // is non-zero.
    if (c.overlap_bytes == 0) continue;
    EXPECT_EQ(use.overlap.extent.first, c.overlap_extent.first);
    EXPECT_EQ(use.overlap.extent.end, c.overlap_extent.end);
  }
}

// A linked program is placed by address. Flash holds .text (10) and .data (4), whose load address
// 0x10 lies in flash while it runs at 0x800100, making 14. RAM holds .data and .bss, 4 + 2 = 6.
// .comment is not allocated, so no region counts it.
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
  // false: the image is not an EEPROM image.
  ASSERT_TRUE(measure_handle(handle.get(), false, usage));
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

// Traced for a flash image: flash 16, EEPROM 4 plus the one .sec3 byte at 0x81ffff, which makes 5,
// and fuse 1. As an EEPROM image, .sec1's 16 bytes land at EEPROM 0..16 over .sec2's 4, so the
// union is 16, plus 1 from .sec3 makes 17, with 4 bytes of overlap.
TEST(MeasureHandle, ImagesGoByTheAddressOfEachByte) {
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
      ASSERT_TRUE(measure_handle(handle.get(), eeprom_image, usage));
      EXPECT_EQ(usage.layout, LAYOUT_IMAGE);
      // An .eep file's bytes from 0 are EEPROM bytes from 0, where .sec2 lies too.
      EXPECT_EQ(usage.regions[REGION_FLASH].used, eeprom_image ? 0U : 16U);
      EXPECT_EQ(usage.regions[REGION_EEPROM].used, eeprom_image ? 17U : 5U);
      EXPECT_EQ(usage.regions[REGION_EEPROM].overlap.bytes, eeprom_image ? 4U : 0U);
      EXPECT_EQ(names_of(usage.regions[REGION_EEPROM]),
                eeprom_image ? (std::vector<std::string>{".sec1", ".sec2", ".sec3"})
                             : (std::vector<std::string>{".sec2", ".sec3"}));
      EXPECT_EQ(usage.regions[REGION_FUSE].used, 1U);
      EXPECT_EQ(usage.regions[REGION_RAM].used, 0U);
      // .sec4 lies past every region, so it is kept as one unplaced span, 0x850000 to 0x850003,
      // end exclusive.
      ASSERT_EQ(usage.unplaced.size(), 1U);
      EXPECT_EQ(usage.unplaced[0].first, 0x850000U);
      EXPECT_EQ(usage.unplaced[0].end, 0x850003U);
    }
  }
}

// An object is not executable, so its regions come from section names. Flash gets 104 + 4 from
// code plus 2 for .data's initial values, making 110. RAM gets .data 2 plus .bss 3, making 5. No
// addresses are recorded, so the flash spans stay empty.
TEST(MeasureHandle, ObjectsGoByNameWithCommonSymbolsInRam) {
  const handle_ptr handle = handle_with("elf32-avr", MOX_NO_FLAGS,
                                        {{".vectors", loaded | MOX_SEC_CODE, 0, 0, 104},
                                         {".init0", loaded | MOX_SEC_CODE, 0, 0, 4},
                                         {".data", loaded, 0, 0, 2},
                                         {".bss", MOX_SEC_ALLOCATED, 0, 0, 3},
                                         {".comment", MOX_SEC_HAS_CONTENTS, 0, 0, 20}});
  ASSERT_TRUE(handle);
  file_usage usage;
  ASSERT_TRUE(measure_handle(handle.get(), false, usage));
  EXPECT_EQ(usage.layout, LAYOUT_NAMES);
  EXPECT_EQ(usage.regions[REGION_FLASH].used, 110U);
  EXPECT_EQ(usage.regions[REGION_RAM].used, 5U);
  EXPECT_TRUE(usage.regions[REGION_FLASH].spans.empty());
}

}  // namespace

namespace {

// Fixtures are found under ZOT_SOURCE_DIR when it is set, and otherwise relative to the working
// directory.
std::string fixture(const char* name) {
  const char* root = std::getenv("ZOT_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/tests/fixtures/" + name;
}

// The first symbol in the region with this name, or nullptr; the tests ASSERT on nullptr before
// they dereference.
const symbol_use* find_symbol(const region_use& use, const std::string& name) {
  for (const symbol_use& symbol : use.symbols)
    if (symbol.name == name) return &symbol;
  return nullptr;
}

// The symbol lines of every region add up to its figure: listed, others and unattributed.
TEST(MeasureSymbols, LinesAddUpToEachRegion) {
  struct fixture_case {
    const char* file;
    std::uint64_t flash, flash_unattributed, ram, ram_unattributed;
  };
  // Sizes from tests/fixtures/src/memfit_symbols.S: vectors and padding are unattributed.
  constexpr std::array<fixture_case, 3> cases = {{
      {"memfit-symbols.elf", 834, 107, 322, 1},
      {"memfit-symbols-grown.elf", 862, 107, 386, 1},
      {"memfit-symbols.o", 831, 104, 321, 0},
  }};
  for (const fixture_case& wanted : cases) {
    SCOPED_TRACE(wanted.file);
    const handle_ptr handle(mox_open_read(fixture(wanted.file).c_str(), nullptr));
    ASSERT_TRUE(handle);
    // The handle is recognised as an object before it is measured, as memfit does before it places
    // a file.
    ASSERT_TRUE(mox_recognise(handle.get(), MOX_FORMAT_OBJECT));
    file_usage usage;
    // The fourth argument asks for symbols to be attributed as well.
    ASSERT_TRUE(measure_handle(handle.get(), false, usage, true));
    const region_use& flash = usage.regions[REGION_FLASH];
    const region_use& ram = usage.regions[REGION_RAM];
    EXPECT_EQ(flash.used, wanted.flash);
    EXPECT_EQ(flash.used - attributed_bytes(flash.symbols), wanted.flash_unattributed);
    EXPECT_EQ(ram.used, wanted.ram);
    EXPECT_EQ(ram.used - attributed_bytes(ram.symbols), wanted.ram_unattributed);
    // For any listing size, including 0 and one larger than any symbol count, the listed bytes
    // plus the others plus the unattributed bytes must give the region's total.
    for (std::size_t listed : {0, 3, 10, 100}) {
      const symbol_summary summary = summarise_symbols(flash, listed);
      EXPECT_EQ(attributed_bytes(summary.listed) + summary.other_bytes + summary.unattributed, flash.used);
    }
    // The alias covers bytes the font has already, so it is not listed; the font is a table in
    // program memory, greeting's initial values count in flash as data.
    EXPECT_EQ(find_symbol(flash, "glyph0"), nullptr);
    ASSERT_NE(find_symbol(flash, "font"), nullptr);
    EXPECT_EQ(find_symbol(flash, "font")->kind, SYMBOL_PROGMEM);
    // The first symbol is the one summarise_symbols lists first.
    EXPECT_EQ(flash.symbols.front().name, "font");
    ASSERT_NE(find_symbol(flash, "greeting"), nullptr);
    EXPECT_EQ(find_symbol(flash, "greeting")->kind, SYMBOL_DATA);
    EXPECT_EQ(find_symbol(flash, "f12")->kind, SYMBOL_CODE);
    EXPECT_EQ(ram.symbols.front().name, "buffer");
  }
}

// Without --symbols nothing is read from the symbol table.
TEST(MeasureSymbols, OnlyWhenAsked) {
  // Without the fourth argument, symbols stay empty while the flash figure matches the 834
  // measured with symbols.
  const handle_ptr handle(mox_open_read(fixture("memfit-symbols.elf").c_str(), nullptr));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(mox_recognise(handle.get(), MOX_FORMAT_OBJECT));
  file_usage usage;
  ASSERT_TRUE(measure_handle(handle.get(), false, usage));
  EXPECT_TRUE(usage.regions[REGION_FLASH].symbols.empty());
  EXPECT_EQ(usage.regions[REGION_FLASH].used, 834U);
}

}  // namespace

namespace {

// A member with one .text section of `flash` bytes and one .bss section of `ram` bytes. RAM counts
// as present only when it has bytes, so a member with 0 RAM bytes has none there.
file_usage member_with(std::uint64_t flash, std::uint64_t ram) {
  file_usage usage;
  usage.regions[REGION_FLASH] = {flash, true, {{".text", flash}}, {}, {}, {}};
  usage.regions[REGION_RAM] = {ram, ram != 0, {{".bss", ram}}, {}, {}, {}};
  return usage;
}

// An archive as a whole: regions and sections summed by name, members listed largest first, ties in
// the archive's order, and members without bytes in a region left out of it.
TEST(ArchiveTotal, MembersAddUp) {
  archive_total total;
  add_member(total, member_with(10, 0), "a.o");
  add_member(total, member_with(30, 5), "b.o");
  add_member(total, member_with(10, 7), "c.o");
  // finish_archive runs after the last add_member and before the totals are read.
  finish_archive(total);
  const file_usage& usage = total.usage;
  EXPECT_EQ(usage.regions[REGION_FLASH].used, 50U);
  EXPECT_EQ(usage.regions[REGION_RAM].used, 12U);
  ASSERT_EQ(usage.regions[REGION_FLASH].sections.size(), 1U);
  EXPECT_EQ(usage.regions[REGION_FLASH].sections[0].bytes, 50U);
  struct listing_case {
    region_kind region;
    std::size_t listed;
    std::vector<std::string> names;
  };
  // Flash is b.o (30), then a.o and c.o tied at 10 in the order they were added, and a limit of 2
  // cuts c.o. RAM lists c.o (7) before b.o (5) and leaves out a.o, which has 0 bytes there. EEPROM
  // has no members at all.
  const listing_case cases[] = {
      {REGION_FLASH, 10, {"b.o", "a.o", "c.o"}},
      {REGION_FLASH, 2, {"b.o", "a.o"}},
      {REGION_RAM, 10, {"c.o", "b.o"}},
      {REGION_EEPROM, 10, {}},
  };
  for (const listing_case& c : cases) {
    std::vector<std::string> names;
    for (const member_use* member : largest_members(usage, c.region, c.listed)) names.push_back(member->name);
    EXPECT_EQ(names, c.names) << region_names[c.region] << " " << c.listed;
  }
}

}  // namespace
