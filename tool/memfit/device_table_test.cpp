// The shipped device table is well formed, matches the file in the tree, lookups work, and
// device notes that no device could have are named.
#include "tool/memfit/device_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "device_table_text.h"

using namespace memfit;

namespace {

// Reads devices.tsv under ZOT_SOURCE_DIR, or under the current directory when that variable is
// unset. Binary mode keeps line endings as they are, so the byte-for-byte comparison with the
// compiled-in text also catches line-ending differences. A missing file yields an empty string,
// which the first assertion of the test below stops on.
std::string read_source_table() {
  const char* root = std::getenv("ZOT_SOURCE_DIR");
  std::ifstream stream(std::string(root != nullptr ? root : ".") + "/tool/memfit/devices.tsv", std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

// n & (n - 1) clears the lowest set bit, so only one set bit leaves zero: 512 & 511 is 0, while
// 768 & 767 is 512. Zero is excluded separately because 0 & (0 - 1) is also 0. As used below, this
// means an entry with no EEPROM fails.
bool is_power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Three checks: the file in the tree equals the text the program was built from; no line of it is
// rejected; and the parsed count equals the count of lines that are neither empty nor start with
// '#'. Together these mean every entry line became exactly one device, and the built-in table
// holds the same number.
TEST(DeviceTable, EveryLineOfTheShippedTableIsAnEntry) {
  const std::string text = read_source_table();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text, device_table_text) << "the program was built from an older devices.tsv";
  std::vector<table_problem> problems;
  const std::vector<device> devices = parse_device_table(text, problems);
  for (const table_problem& problem : problems) ADD_FAILURE() << "line " << problem.line << ": " << problem.reason;
  std::size_t entry_lines = 0;
  std::istringstream lines(text);
  // The bool adds 1 for each entry line, using the same skip rule the parser documents.
  for (std::string line; std::getline(lines, line);) entry_lines += !line.empty() && line[0] != '#';
  EXPECT_EQ(devices.size(), entry_lines);
  EXPECT_EQ(builtin_devices().size(), devices.size());
}

// Datasheet figures follow a few rules; an entry that breaks one is almost surely mistyped.
TEST(DeviceTable, FiguresLookLikeAvrMemories) {
  // Each rule applies to every built-in device. SCOPED_TRACE puts the device name on any failure
  // inside the loop.
  for (const device& d : builtin_devices()) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(d.flash % 1024, 0U);
    EXPECT_GE(d.flash, 1024U);
    EXPECT_LE(d.flash, 256U * 1024);
    EXPECT_EQ(d.ram % 64, 0U);
    EXPECT_LE(d.ram, d.flash);
    EXPECT_TRUE(is_power_of_two(d.eeprom));
    EXPECT_LE(d.eeprom, 4096U);
    // rfind with position 0 only looks for the prefix at the very start, so this is a starts-with
    // test.
    const bool prefix_ok = d.name.rfind("atmega", 0) == 0 || d.name.rfind("attiny", 0) == 0 ||
                           d.name.rfind("avr", 0) == 0 || d.name.rfind("at90usb", 0) == 0;
    EXPECT_TRUE(prefix_ok);
  }
}

// One device from each family and size range, with the SRAM start in hex as the table writes it.
TEST(DeviceTable, SpotChecksAgainstDatasheets) {
  struct expected {
    const char* name;
    std::uint64_t flash, ram, eeprom, ram_start;
  };
  const expected cases[] = {
      {"atmega328p", 32768, 2048, 1024, 0x100}, {"attiny85", 8192, 512, 512, 0x60},
      {"atmega2560", 262144, 8192, 4096, 0x200}, {"atmega32u4", 32768, 2560, 1024, 0x100},
      {"avr128da48", 131072, 16384, 512, 0x4000}, {"attiny13a", 1024, 64, 64, 0x60},
      {"atmega4809", 49152, 6144, 256, 0x2800},  {"attiny3217", 32768, 2048, 256, 0x3800},
      {"atmega8", 8192, 1024, 512, 0x60},
  };
  for (const expected& c : cases) {
    const device* d = find_device(builtin_devices(), c.name);
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->flash, c.flash) << c.name;
    EXPECT_EQ(d->ram, c.ram) << c.name;
    EXPECT_EQ(d->eeprom, c.eeprom) << c.name;
    EXPECT_EQ(d->ram_start, c.ram_start) << c.name;
  }
}

TEST(DeviceTable, BadLinesAreReportedWithTheirNumbers) {
  struct bad_case {
    const char* line;
    const char* reason;
  };
  const bad_case cases[] = {
      {"atmega8\t8192\t1024\t512\tmegaAVR", "expected 6 tab-separated fields, found 5"},
      {"ATmega8\t8192\t1024\t0x60\t512\tmegaAVR", "name must be lower-case letters and digits"},
      {"atmega8\t8K\t1024\t0x60\t512\tmegaAVR", "flash is not a positive number of bytes"},
      {"atmega8\t8192\t0\t0x60\t512\tmegaAVR", "sram is not a positive number of bytes"},
      {"atmega8\t8192\t1024\t96\t512\tmegaAVR", "sram-start is not a hex address below 0x10000"},
      {"atmega8\t8192\t1024\t0x10000\t512\tmegaAVR", "sram-start is not a hex address below 0x10000"},
      {"atmega8\t8192\t1024\t0x60\t-512\tmegaAVR", "eeprom is not a positive number of bytes"},
      {"atmega8\t8192\t1024\t0x60\t512\tmega", "unknown family"},
      {"atmega8\t8192\t1024\t0xfc01\t512\tmegaAVR", "sram runs past the end of the data space"},
      {"attiny85\t8192\t512\t0x60\t512\ttinyAVR", "second entry for attiny85"},
  };
  for (const bad_case& c : cases) {
    std::vector<table_problem> problems;
    const std::string text = std::string("# comment\nattiny85\t8192\t512\t0x60\t512\ttinyAVR\n\n") + c.line + "\n";
    const std::vector<device> devices = parse_device_table(text, problems);
    ASSERT_EQ(problems.size(), 1U) << c.line;
    EXPECT_EQ(problems[0].line, 4) << c.line;
    EXPECT_EQ(problems[0].reason, c.reason);
    EXPECT_EQ(devices.size(), 1U);
  }
}

// find_device matches whole names only, so atmega328q finds nothing even though it differs by one
// letter.
TEST(DeviceTable, LookupIgnoresCaseAndSuggestsNearNames) {
  EXPECT_EQ(find_device(builtin_devices(), "ATmega328P"), find_device(builtin_devices(), "atmega328p"));
  EXPECT_EQ(find_device(builtin_devices(), "atmega328q"), nullptr);
  std::vector<table_problem> problems;
  const std::vector<device> small = parse_device_table(
      "attiny85\t8192\t512\t0x60\t512\ttinyAVR\nattiny45\t4096\t256\t0x60\t256\ttinyAVR\n"
      "atmega8\t8192\t1024\t0x60\t512\tmegaAVR\natmega88\t8192\t1024\t0x100\t512\tmegaAVR\n",
      problems);
  ASSERT_TRUE(problems.empty());
  // Distances from attiny58: attiny85 2 (two swapped digits), attiny45 2, atmega8 5, atmega88 5;
  // ties keep table order.
  EXPECT_EQ(closest_device_names(small, "attiny58", 3), (std::vector<std::string>{"attiny85", "attiny45", "atmega8"}));
  // atmega8 is an insertion away from atmega88 and exact for atmega8; case does not count.
  EXPECT_EQ(closest_device_names(small, "ATMEGA8", 2), (std::vector<std::string>{"atmega8", "atmega88"}));
}

// Every line of the compiled-in board table must parse against the built-in devices. Each
// spot-checked board's program space (its device's flash minus the boot size, for example uno:
// 32768 - 512 = 32256) must also appear as text in its source column.
TEST(BoardTable, EveryLineOfTheShippedTableIsABoard) {
  std::vector<table_problem> problems;
  const std::vector<board> boards = parse_board_table(board_table_text, builtin_devices(), problems);
  for (const table_problem& problem : problems) ADD_FAILURE() << "line " << problem.line << ": " << problem.reason;
  EXPECT_EQ(builtin_boards().size(), boards.size());
  // The boot sizes are the device's flash less the upload limit the source column names.
  struct expected {
    const char* name;
    const char* mcu;
    std::uint64_t program_bytes;
  };
  const expected cases[] = {{"uno", "atmega328p", 32256},     {"nano", "atmega328p", 30720},
                            {"mega2560", "atmega2560", 253952}, {"leonardo", "atmega32u4", 28672},
                            {"micro", "atmega32u4", 28672},   {"pro-mini", "atmega328p", 30720},
                            {"nano-every", "atmega4809", 49152}};
  for (const expected& c : cases) {
    const board* b = find_board(builtin_boards(), c.name);
    ASSERT_NE(b, nullptr) << c.name;
    EXPECT_EQ(b->mcu->name, c.mcu);
    EXPECT_EQ(b->mcu->flash - b->boot_size, c.program_bytes) << c.name;
    EXPECT_NE(b->source.find(std::to_string(c.program_bytes)), std::string::npos) << c.name;
  }
  // find_board ignores case just as find_device does.
  EXPECT_EQ(find_board(builtin_boards(), "UNO"), find_board(builtin_boards(), "uno"));
}

TEST(BoardTable, BadLinesAreReportedWithTheirNumbers) {
  const std::pair<const char*, const char*> cases[] = {
      {"uno\tatmega328p\t512", "expected 4 tab-separated fields, found 3"},
      {"Uno\tatmega328p\t512\tx", "name must be lower-case letters, digits and dashes"},
      {"uno\tatmega999\t512\tx", "no device atmega999 in the device table"},
      {"uno\tatmega328p\t0.5K\tx", "boot is not a number of bytes"},
      {"uno\tatmega328p\t32768\tx", "boot leaves no flash for a program"},
      {"uno\tatmega328p\t512\t", "no source for the boot size"},
      {"nano\tatmega328p\t512\tx", "second entry for nano"},
  };
  for (const auto& [line, reason] : cases) {
    std::vector<table_problem> problems;
    const std::string text = std::string("# boards\nnano\tatmega328p\t2048\tx\n") + line + "\n";
    const std::vector<board> boards = parse_board_table(text, builtin_devices(), problems);
    ASSERT_EQ(problems.size(), 1U) << line;
    EXPECT_EQ(problems[0].line, 3) << line;
    EXPECT_EQ(problems[0].reason, reason);
    EXPECT_EQ(boards.size(), 1U);
  }
}

// Without pattern characters the pattern is a substring, so an empty pattern matches every name.
// With them the pattern must cover the whole name: atmega32? has nine characters and cannot match
// the ten of atmega328p. Brackets take one character from the set, so attiny25 fails [48].
TEST(NameMatches, PartsOrShellPatternsIgnoringCase) {
  struct match_case {
    const char* name;
    const char* pattern;
    bool matches;
  };
  const match_case cases[] = {
      {"atmega328p", "328", true},        {"atmega328p", "ATmega", true},   {"atmega328p", "", true},
      {"atmega328p", "tiny", false},      {"atmega328p", "atmega32*", true}, {"atmega3208", "atmega32?8", true},
      {"atmega328p", "atmega32?", false}, {"attiny85", "ATTINY[48]5", true}, {"attiny25", "attiny[48]5", false},
  };
  for (const match_case& c : cases) EXPECT_EQ(name_matches(c.name, c.pattern), c.matches) << c.name << " " << c.pattern;
}

// The bounds are inclusive: 8388608 bytes (exactly 8 MiB) and 65536 bytes of SRAM from 0 are
// accepted, while one byte more is not. 0xff01 from 0x100 ends at 0x10001. 4294967232 from 0x60
// sums to 4294967328, above 2^32, and must still be reported rather than wrap to a small end
// address.
TEST(DeviceNotePlausibility, FiguresNoDeviceCanHaveAreNamed) {
  struct plausible_case {
    avr_device_note note;
    const char* reason;
  };
  const plausible_case cases[] = {
      {{32768, 2048, 1024, "atmega328p", 0x100}, ""},
      {{8388608, 65536, 65536, "", 0}, ""},  // the largest the address space holds
      {{1024, 0, 0, "", 0}, ""},             // no RAM and no EEPROM
      {{0, 2048, 1024, "", 0x100}, "a flash size of 0"},
      {{8388609, 2048, 1024, "", 0x100}, "a flash size of 8388609 bytes, above 8 MiB"},
      {{32768, 4294967232U, 1024, "", 0x60}, "an SRAM of 4294967232 bytes from 0x60, past the end of the data space"},
      {{32768, 0xff01, 1024, "", 0x100}, "an SRAM of 65281 bytes from 0x100, past the end of the data space"},
      {{32768, 2048, 65537, "", 0x100}, "an EEPROM size of 65537 bytes, above 64 KiB"},
  };
  for (const plausible_case& c : cases) EXPECT_EQ(implausible_note_reason(c.note), c.reason) << c.reason;
}

}  // namespace
