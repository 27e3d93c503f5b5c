// The table for a person at a terminal.
#include <gtest/gtest.h>

#include <sstream>

#include "tool/memfit/memfit_test_util.h"
#include "tool/memfit/writer.h"

using namespace memfit;
using memfit::test_util::program;

namespace {

// Flash used 512 of 4294967295 leaves free at 4294966783, the widest cell, which sets the free
// column to ten characters. Ram used 6 of 2048 shows 0.3%. The unknown eeprom size gives "-" cells
// and a blank bar, and the empty sections cell is trimmed away.
TEST(Human, ColumnsTakeTheWidthOfTheirContents) {
  device_limits limits;
  limits.source = "options";
  // Sizes in the order flash, ram, eeprom.
  limits.sizes = {std::uint64_t{4294967295U}, 2048, std::nullopt};
  file_usage usage = program(0x7e00, 0x8000, 6);
  // Escape and invalid bytes in the file and section names must come out as \x1b and \xff.
  usage.file = "boot\x1b.elf";
  usage.regions[region_kind::ram].sections[0].name = ".bss\xff";
  std::ostringstream out;
  // With a default verdict and empty options, the output has no colour and no symbols.
  const verdict judged;
  make_writer(report_format::table, out, {})->write_file({usage, limits, judged});
  EXPECT_EQ(out.str(),
            "boot\\x1b.elf: limits from options\n"
            "region  used        free        size  use%  addresses      bar                     sections\n"
            "flash    512  4294966783  4294967295  0.0%  0x7e00-0x7fff  [....................]  .text\n"
            "ram        6        2042        2048  0.3%  0x0100-0x0105  [....................]  .bss\\xff\n"
            "eeprom     0           -           -     -  -              [                    ]\n");
}

}  // namespace
