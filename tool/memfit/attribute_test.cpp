// Attributing placed bytes to symbols, and archives summed member by member.
#include "tool/memfit/attribute.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>

#include "lib/mox.h"
#include "tool/memfit/memfit_test_util.h"
#include "tool/memfit/place.h"

using namespace libmox;

using namespace memfit;
using memfit::test_util::handle_ptr;

namespace {

std::string fixture(const char* name) {
  const char* root = std::getenv("ZOT_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/tests/fixtures/" + name;
}

const symbol_use* find_symbol(const region_use& use, const std::string& name) {
  for (const symbol_use& symbol : use.symbols)
    if (symbol.name == name) return &symbol;
  return nullptr;
}

// The symbol lines of every region add up to its figure: listed, others and unattributed.
TEST(AttributeSymbols, LinesAddUpToEachRegion) {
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
    ASSERT_TRUE(mox_recognise(handle.get(), MOX_FORMAT_OBJECT));
    file_usage usage;
    ASSERT_TRUE(place_handle(handle.get(), {}, usage));
    ASSERT_TRUE(attribute_symbols(handle.get(), usage));
    const region_use& flash = usage.regions[region_kind::flash];
    const region_use& ram = usage.regions[region_kind::ram];
    EXPECT_EQ(flash.used, wanted.flash);
    EXPECT_EQ(flash.used - attributed_bytes(flash.symbols), wanted.flash_unattributed);
    EXPECT_EQ(ram.used, wanted.ram);
    EXPECT_EQ(ram.used - attributed_bytes(ram.symbols), wanted.ram_unattributed);
    for (std::size_t listed : {0, 3, 10, 100}) {
      const symbol_summary summary = summarise_symbols(flash, listed);
      EXPECT_EQ(attributed_bytes(summary.listed) + summary.other_bytes + summary.unattributed, flash.used);
    }
    // The alias covers bytes the font has already, so it is not listed; the font is a table in
    // program memory, greeting's initial values count in flash as data.
    EXPECT_EQ(find_symbol(flash, "glyph0"), nullptr);
    ASSERT_NE(find_symbol(flash, "font"), nullptr);
    EXPECT_EQ(find_symbol(flash, "font")->kind, symbol_kind::progmem);
    EXPECT_EQ(flash.symbols.front().name, "font");
    ASSERT_NE(find_symbol(flash, "greeting"), nullptr);
    EXPECT_EQ(find_symbol(flash, "greeting")->kind, symbol_kind::data);
    EXPECT_EQ(find_symbol(flash, "f12")->kind, symbol_kind::code);
    EXPECT_EQ(ram.symbols.front().name, "buffer");
  }
}

// Placing alone reads nothing from the symbol table: without --symbols it is never read.
TEST(AttributeSymbols, OnlyWhenAsked) {
  const handle_ptr handle(mox_open_read(fixture("memfit-symbols.elf").c_str(), nullptr));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(mox_recognise(handle.get(), MOX_FORMAT_OBJECT));
  file_usage usage;
  ASSERT_TRUE(place_handle(handle.get(), {}, usage));
  EXPECT_TRUE(usage.regions[region_kind::flash].symbols.empty());
  EXPECT_EQ(usage.regions[region_kind::flash].used, 834U);
}

}  // namespace

namespace {

file_usage member_with(std::uint64_t flash, std::uint64_t ram) {
  file_usage usage;
  usage.regions[region_kind::flash] = {flash, true, {{".text", flash}}, {}, {}, {}};
  usage.regions[region_kind::ram] = {ram, ram != 0, {{".bss", ram}}, {}, {}, {}};
  return usage;
}

// An archive as a whole: regions and sections summed by name, members listed largest first, ties in
// the archive's order, and members without bytes in a region left out of it.
TEST(ArchiveTotal, MembersAddUp) {
  archive_total total;
  add_member(total, member_with(10, 0), "a.o");
  add_member(total, member_with(30, 5), "b.o");
  add_member(total, member_with(10, 7), "c.o");
  finish_archive(total);
  const file_usage& usage = total.usage;
  EXPECT_EQ(usage.regions[region_kind::flash].used, 50U);
  EXPECT_EQ(usage.regions[region_kind::ram].used, 12U);
  ASSERT_EQ(usage.regions[region_kind::flash].sections.size(), 1U);
  EXPECT_EQ(usage.regions[region_kind::flash].sections[0].bytes, 50U);
  struct listing_case {
    region_kind region;
    std::size_t listed;
    std::vector<std::string> names;
  };
  const listing_case cases[] = {
      {region_kind::flash, 10, {"b.o", "a.o", "c.o"}},
      {region_kind::flash, 2, {"b.o", "a.o"}},
      {region_kind::ram, 10, {"c.o", "b.o"}},
      {region_kind::eeprom, 10, {}},
  };
  for (const listing_case& c : cases) {
    std::vector<std::string> names;
    for (const member_use* member : largest_members(usage, c.region, c.listed)) names.push_back(member->name);
    EXPECT_EQ(names, c.names) << region_name(c.region) << " " << c.listed;
  }
}

}  // namespace
