// Percentages, bars and the choice of limits.
#include "tool/memfit/memfit_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

using namespace memfit;

namespace {

// Each case gives used, size and the tenths of a percent expected. 1/2000 is exactly 0.05%, half a
// tenth, so it rounds up to 1, while 1/2001 falls just short and gives 0. 13/8 shows that shares
// above 100% are kept (1625 for 162.5%). With the largest used and a size of 1, the test expects
// UINT64_MAX, so the result must not wrap when used times 1000 overflows.
TEST(Percent, RoundsHalfUpToTenths) {
  struct percent_case {
    std::uint64_t used, size, tenths;
  };
  const percent_case cases[] = {
      {0, 512, 0},     {60, 8192, 7},    {6, 512, 12},      {1, 2000, 1},  // 0.05% rounds up
      {1, 2001, 0},    {13, 8, 1625},    {16, 16, 1000},    {0xffffffffffffffffULL, 1, UINT64_MAX},
      {999, 1000, 999}, {9995, 10000, 1000},
  };
  // Streaming used/size after the check makes a failing case name itself among the others.
  for (const percent_case& c : cases) EXPECT_EQ(tenths_of_percent(c.used, c.size), c.tenths) << c.used << "/" << c.size;
}

// Marks count whole twentieths only. 4/100 gets none and 5/100 gets one. 136/1024 is 13.3%, which
// gives two. 99/100 gives nineteen, and 300/100 stops at twenty.
TEST(Bar, OneMarkPerFullTwentieth) {
  struct bar_case {
    std::uint64_t used, size;
    const char* bar;
  };
  const bar_case cases[] = {
      {0, 100, "...................."},  {4, 100, "...................."}, {5, 100, "#..................."},
      {136, 1024, "##.................."}, {99, 100, "###################."}, {100, 100, "####################"},
      {300, 100, "####################"},
  };
  for (const bar_case& c : cases) EXPECT_EQ(usage_bar(c.used, c.size), c.bar) << c.used << "/" << c.size;
}

// The note is given 8192 flash, 512 RAM and 0 EEPROM. The table entry overrides both name and
// sizes, and a single flash option overrides only flash. The source string then joins the origin
// with "and options". A zero EEPROM size in the note comes back unset rather than as a limit of 0.
TEST(Limits, OptionsOverTableOverNote) {
  file_usage with_note;
  with_note.note = avr_device_note{8192, 512, 0, "attiny85"};
  const device table_entry{"atmega328p", 32768, 2048, 1024, "megaAVR"};
  struct limits_case {
    const char* what;
    const device* mcu;
    std::optional<std::uint64_t> flash_option;
    // This is a reference member, so each case only points at with_note or without_note.
    const file_usage& usage;
    const char* name;
    const char* source;
    std::optional<std::uint64_t> flash, ram, eeprom;
  };
  // It is declared before cases because every case holds a reference to its usage, which must
  // outlive the array.
  const file_usage without_note;
  const limits_case cases[] = {
      {"note only; its zero EEPROM means none", nullptr, std::nullopt, with_note, "attiny85", "device note", 8192, 512,
       std::nullopt},
      {"table over note", &table_entry, std::nullopt, with_note, "atmega328p", "--mcu", 32768, 2048, 1024},
      {"option over table", &table_entry, 100, with_note, "atmega328p", "--mcu and options", 100, 2048, 1024},
      {"option over note", nullptr, 100, with_note, "attiny85", "device note and options", 100, 512, std::nullopt},
      {"option alone", nullptr, 100, without_note, "", "options", 100, std::nullopt, std::nullopt},
      {"nothing", nullptr, std::nullopt, without_note, "", "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const limits_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Settings start fresh for each case, so only --mcu and the flash option vary and RAM and
    // EEPROM options stay unset.
    memfit_settings settings;
    settings.mcu = c.mcu;
    settings.sizes[REGION_FLASH] = c.flash_option;
    const device_limits limits = resolve_limits(settings, c.usage);
    EXPECT_EQ(limits.name, c.name);
    EXPECT_EQ(limits.source, c.source);
    EXPECT_EQ(limits.sizes[REGION_FLASH], c.flash);
    EXPECT_EQ(limits.sizes[REGION_RAM], c.ram);
    EXPECT_EQ(limits.sizes[REGION_EEPROM], c.eeprom);
  }
}

// Whatever bytes a file gives as names, the document stays valid JSON: names that are UTF-8 come
// back as they were, and every byte that is not becomes U+FFFD.
TEST(Json, NamesFromFilesKeepTheDocumentValid) {
  const std::string replacement = "\xef\xbf\xbd";
  struct json_case {
    std::string name;
    std::string decoded;
  };
  // Quotes, backslashes, a tab, control bytes and an embedded NUL must survive the JSON round trip
  // unchanged. A lone lead byte ("\xc3") becomes a single replacement.
  const json_case cases[] = {
      {".text", ".text"},
      {"a\"b\\c", "a\"b\\c"},
      {"tab\there\x01", "tab\there\x01"},
      {std::string("nul\0x", 5), std::string("nul\0x", 5)},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"bad\xff", "bad" + replacement},
      {"\xc3", replacement},
  };
  for (const json_case& c : cases) {
    file_usage usage;
    usage.file = c.name;
    usage.layout = LAYOUT_NAMES;
    // A flash section of one byte gives the JSON a sections array. The test expects flash to be
    // the first region entry.
    usage.regions[REGION_FLASH].sections.push_back({c.name, 1});
    usage.regions[REGION_FLASH].used = 1;
    std::ostringstream out;
    print_json_file(out, usage, device_limits{}, verdict{});
    // With no callback and exceptions turned off, invalid text yields a discarded value instead of
    // throwing, so the assertion below can print the raw output.
    const nlohmann::json document = nlohmann::json::parse(out.str(), nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << out.str();
    EXPECT_EQ(document["file"], c.decoded);
    EXPECT_EQ(document["regions"][0]["sections"][0]["name"], c.decoded);
  }
  // Bytes that are never UTF-8 (an overlong form, a surrogate) leave at least one replacement.
  for (const std::string& name : {std::string("\xc0\xaf"), std::string("\xed\xa0\x80")}) {
    file_usage usage;
    usage.file = name;
    std::ostringstream out;
    print_json_file(out, usage, device_limits{}, verdict{});
    const nlohmann::json document = nlohmann::json::parse(out.str(), nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << out.str();
    // Only the presence of a replacement is checked, so the test holds however many of these bytes
    // are replaced.
    EXPECT_NE(document["file"].get<std::string>().find(replacement), std::string::npos);
  }
}

// Escape, tab and DEL all become lowercase \xNN, so no terminal control sequence reaches the
// screen. Valid multi-byte UTF-8 such as é passes through as it is.
TEST(Shown, ControlBytesAndBadUtf8AreEscaped) {
  const std::pair<std::string, const char*> cases[] = {
      {".text", ".text"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\x1b[2Jx", "\\x1b[2Jx"},
      {"tab\there\x7f", "tab\\x09here\\x7f"},
      {"bad\xff", "bad\\xff"},
      {"\xc3", "\\xc3"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(shown_text(text), shown);
}

// A linked program for a 32 KiB device: flash bytes at [first, end), RAM bytes from 0x100.
file_usage program(std::uint64_t first, std::uint64_t end, std::uint64_t ram_bytes) {
  file_usage usage;
  usage.file = "p.elf";
  // The flash span and the .text section both cover end - first bytes, so address ranges and
  // section totals agree.
  settle_spans({{first, end}}, usage.regions[REGION_FLASH]);
  usage.regions[REGION_FLASH].sections.push_back({".text", end - first});
  // RAM starts at 0x100 to match the ram_start of the judging test. With ram_bytes 0 the span is
  // empty.
  settle_spans({{0x100, 0x100 + ram_bytes}}, usage.regions[REGION_RAM]);
  usage.regions[REGION_RAM].sections.push_back({".bss", ram_bytes});
  return usage;
}

// The bootloader case uses only 660 bytes, well under the 32768 limit, yet its span runs to
// 0x8094. Its 148 bytes past 0x8000 fail on address alone. In the over case, flash is 33326 -
// 32768 = 558 bytes over, ending at 0x8000 + 557 = 0x822d. RAM is 2370 - 2048 = 322 bytes past
// 0x900. Both the address and the size failures are reported, flash first. 1969/2048 is 96.14% of
// RAM. The failure message writes two decimals and the warning one.
TEST(Judge, SizesAndAddressesBothCount) {
  device_limits limits;
  limits.name = "atmega328p";
  limits.source = "--mcu";
  // The order is flash, RAM, EEPROM, the order of the sized regions.
  limits.sizes = {32768, 2048, 1024};
  limits.ram_start = 0x100;
  struct judge_case {
    const char* what;
    file_usage usage;
    const char* fail_above;
    const char* warn_above;
    std::vector<std::string> failures;
    std::vector<std::string> warnings;
  };
  const judge_case cases[] = {
      {"fits", program(0, 1000, 100), nullptr, nullptr, {}, {}},
      {"a full flash fits", program(0, 32768, 2048), nullptr, nullptr, {}, {}},
      {"bootloader past the end", program(0x7e00, 0x8094, 0), nullptr, nullptr,
       {"flash: 148 bytes past the end at 0x8000-0x8093"}, {}},
      {"over", program(0, 33326, 2370), nullptr, nullptr,
       {"flash: 558 bytes past the end at 0x8000-0x822d", "flash: over by 558 bytes (101.7 %)",
        "ram: 322 bytes past the end at 0x0900-0x0a41", "ram: over by 322 bytes (115.7 %)"},
       {}},
      {"above the threshold", program(0, 1969, 1969), "96.1", nullptr, {"ram use 96.14% is above 96.1%"}, {}},
      {"warned only", program(0, 1969, 1969), nullptr, "90%", {}, {"ram use 96.1% is above 90%"}},
  };
  for (const judge_case& c : cases) {
    SCOPED_TRACE(c.what);
    memfit_settings settings;
    // Thresholds are accepted both with and without a trailing percent sign.
    if (c.fail_above != nullptr) settings.fail_above = parse_percent(c.fail_above);
    if (c.warn_above != nullptr) settings.warn_above = parse_percent(c.warn_above);
    const verdict judged = judge(c.usage, limits, settings);
    // Every case has sizes, so no_limits must stay false. The check after the loop shows that
    // empty limits set it.
    EXPECT_FALSE(judged.no_limits);
    EXPECT_EQ(judged.failures, c.failures);
    EXPECT_EQ(judged.warnings, c.warnings);
  }
  EXPECT_TRUE(judge(program(0, 10, 0), device_limits{}, memfit_settings{}).no_limits);
}

// The flash size of 4294967295 widens the free and size columns. 512 bytes of it rounds to 0.0%,
// and 6/2048 gives 0.3%. EEPROM has no limit, so it shows dashes and an empty bar. The escape in
// the file name and the bad byte in the section name are both shown as \xNN.
TEST(Human, ColumnsTakeTheWidthOfTheirContents) {
  device_limits limits;
  limits.source = "options";
  limits.sizes = {std::uint64_t{4294967295U}, 2048, std::nullopt};
  file_usage usage = program(0x7e00, 0x8000, 6);
  usage.file = "boot\x1b.elf";
  usage.regions[REGION_RAM].sections[0].name = ".bss\xff";
  std::ostringstream out;
  print_human(out, usage, limits, verdict{}, true, false);
  EXPECT_EQ(out.str(),
            "boot\\x1b.elf: limits from options\n"
            "region  used        free        size  use%  addresses      bar                     sections\n"
            "flash    512  4294966783  4294967295  0.0%  0x7e00-0x7fff  [....................]  .text\n"
            "ram        6        2042        2048  0.3%  0x0100-0x0105  [....................]  .bss\\xff\n"
            "eeprom     0           -           -     -  -              [                    ]\n");
}

}  // namespace

namespace {

// The flash region is marked present and holds one .text section of `used` bytes. Each symbol's
// bytes and size are equal, so every symbol is fully counted.
file_usage with_flash(std::uint64_t used, std::initializer_list<std::pair<const char*, std::uint64_t>> symbols) {
  file_usage usage;
  usage.regions[REGION_FLASH].used = used;
  usage.regions[REGION_FLASH].present = true;
  usage.regions[REGION_FLASH].sections.push_back({".text", used});
  for (const auto& [name, bytes] : symbols) {
    symbol_use symbol;
    symbol.name = name;
    symbol.bytes = bytes;
    symbol.size = bytes;
    usage.regions[REGION_FLASH].symbols.push_back(symbol);
  }
  return usage;
}

// Symbols are matched by name; the largest change comes first, whichever way it goes.
TEST(Compare, SymbolChangesLargestFirst) {
  const file_usage old_usage = with_flash(100, {{"kept", 40}, {"gone", 10}, {"grows", 20}, {"shrinks", 30}});
  const file_usage new_usage = with_flash(130, {{"kept", 40}, {"grows", 24}, {"shrinks", 5}, {"new", 61}});
  const usage_diff diff = compare_usage(old_usage, new_usage);
  EXPECT_FALSE(diff.identical);
  struct wanted_change {
    const char* name;
    std::uint64_t old_bytes, new_bytes;
    const char* word;
  };
  // The unchanged "kept" is left out. The rest are ordered by the size of the change whichever way
  // it goes: 61 added, 25 shrunk, 10 removed, 4 grown.
  const wanted_change wanted[] = {
      {"new", 0, 61, "added"}, {"shrinks", 30, 5, "shrunk"}, {"gone", 10, 0, "removed"}, {"grows", 20, 24, "grown"}};
  ASSERT_EQ(diff.symbols.size(), std::size(wanted));
  for (std::size_t i = 0; i < std::size(wanted); ++i) {
    EXPECT_EQ(diff.symbols[i].name, wanted[i].name);
    EXPECT_EQ(diff.symbols[i].old_bytes, wanted[i].old_bytes);
    EXPECT_EQ(diff.symbols[i].new_bytes, wanted[i].new_bytes);
    EXPECT_STREQ(change_word(diff.symbols[i]), wanted[i].word);
  }
  // A file compared with itself differs nowhere.
  EXPECT_TRUE(compare_usage(old_usage, old_usage).identical);
}

TEST(Compare, GrowthAboveTheLimitFails) {
  struct growth_case {
    std::uint64_t old_used, new_used;
    std::optional<std::uint64_t> allowed;
    std::size_t failures;
  };
  // Growth of 30 against an allowance of 29 fails, while an allowance equal to the growth passes.
  // Shrinking or standing still never fails, even with an allowance of 0, and an unset allowance
  // never fails.
  const growth_case cases[] = {
      {100, 130, 29, 1}, {100, 130, 30, 0}, {100, 130, std::nullopt, 0}, {130, 100, 0, 0}, {100, 100, 0, 0},
  };
  for (const growth_case& c : cases) {
    growth_limits limits;
    limits[REGION_FLASH] = c.allowed;
    const std::vector<std::string> failures =
        growth_failures(compare_usage(with_flash(c.old_used, {}), with_flash(c.new_used, {})), limits);
    EXPECT_EQ(failures.size(), c.failures) << c.old_used << " -> " << c.new_used;
  }
  growth_limits limits;
  limits[REGION_FLASH] = 29;
  EXPECT_EQ(growth_failures(compare_usage(with_flash(100, {}), with_flash(130, {})), limits),
            std::vector<std::string>{"flash grew by 30 bytes, more than the 29 that --max-growth allows"});
}

}  // namespace

namespace {

// A name can neither end a table cell nor become markup, an HTML tag or an entity.
TEST(Markdown, NamesAreEscaped) {
  // Table pipes, emphasis, brackets, angle brackets, backticks, backslashes, ampersands, tildes,
  // hashes and exclamation marks each get a backslash. Plain dots and letters pass through.
  struct escape_case {
    const char* name;
    const char* escaped;
  };
  const escape_case cases[] = {
      {"main", "main"},
      {".text.f01", ".text.f01"},
      {"operator|", "operator\\|"},
      {"a*b_c[1]", "a\\*b\\_c\\[1\\]"},
      {"<b>`x`</b>", "\\<b\\>\\`x\\`\\</b\\>"},
      {"x\\y&amp;", "x\\\\y\\&amp;"},
      {"~~#!", "\\~\\~\\#\\!"},
      {"bell\x07", "bell\\\\x07"},  // shown as \x07 first, whose backslash is then escaped
  };
  for (const escape_case& c : cases) EXPECT_EQ(markdown_text(c.name), c.escaped) << c.name;
}

}  // namespace

namespace {

// 1075 bytes is 1.0498 KiB and stays 1.0, while 1076 is 1.0508 KiB and rounds up to 1.1. 1048063
// bytes is just under a MiB and shows as 1023.5 KiB. UINT64_MAX divided by 1048576 rounds to
// exactly 2^44 MiB without overflowing.
TEST(SizeText, BytesOrKibibytesWithOneDecimal) {
  struct size_case {
    std::uint64_t bytes;
    bool human;
    const char* text;
  };
  const size_case cases[] = {
      {32154, false, "32154"},   {0, true, "0 B"},           {1023, true, "1023 B"},     {1024, true, "1.0 KiB"},
      {1075, true, "1.0 KiB"},   {1076, true, "1.1 KiB"},    {32154, true, "31.4 KiB"},  {1048063, true, "1023.5 KiB"},
      {1048576, true, "1.0 MiB"}, {UINT64_MAX, true, "17592186044416.0 MiB"},
  };
  for (const size_case& c : cases) EXPECT_EQ(size_text(c.bytes, c.human), c.text) << c.bytes;
}

}  // namespace
