// Percentages, bars and the choice of limits.
#include "tool/memfit/memfit_report.h"

#include <gtest/gtest.h>

namespace {

TEST(Percent, RoundsHalfUpToTenths) {
  struct percent_case {
    std::uint64_t used, size, tenths;
  };
  const percent_case cases[] = {
      {0, 512, 0},     {60, 8192, 7},    {6, 512, 12},      {1, 2000, 1},  // 0.05% rounds up
      {1, 2001, 0},    {13, 8, 1625},    {16, 16, 1000},    {0xffffffffffffffffULL, 1, UINT64_MAX},
      {999, 1000, 999}, {9995, 10000, 1000},
  };
  for (const percent_case& c : cases) EXPECT_EQ(tenths_of_percent(c.used, c.size), c.tenths) << c.used << "/" << c.size;
}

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

TEST(Limits, OptionsOverTableOverNote) {
  file_usage with_note;
  with_note.note = avr_device_note{8192, 512, 0, "attiny85"};
  const device table_entry{"atmega328p", 32768, 2048, 1024, "megaAVR"};
  struct limits_case {
    const char* what;
    const device* mcu;
    std::optional<std::uint64_t> flash_option;
    const file_usage& usage;
    const char* name;
    const char* source;
    std::optional<std::uint64_t> flash, ram, eeprom;
  };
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

TEST(Json, StringsAreAlwaysValid) {
  struct json_case {
    std::string text;
    const char* quoted;
  };
  const json_case cases[] = {
      {".text", "\".text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\x01", "\"tab\\u0009here\\u0001\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                 // UTF-8 passes through
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"bad\xff", "\"bad\\ufffd\""},                        // never valid
      {"\xc3", "\"\\ufffd\""},                              // cut short
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                  // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},      // a surrogate
  };
  for (const json_case& c : cases) EXPECT_EQ(json_quoted(c.text), c.quoted);
}

}  // namespace
