// The choice of limits and the verdict on a file.
#include "tool/memfit/limits.h"

#include <gtest/gtest.h>

#include "tool/memfit/memfit_test_util.h"

using namespace memfit;
using memfit::test_util::program;

namespace {

// Each case sets only --mcu and the flash option, then checks the chosen name, the source string
// that names every contributor, and the three sized regions.
TEST(Limits, OptionsOverTableOverNote) {
  file_usage with_note;
  // The note's EEPROM of 0 must come out as no limit rather than a limit of zero bytes, as the
  // first case expects.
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
  // In the option cases flash is overridden alone, so RAM and EEPROM still come from the table or
  // the note; without either they stay unset.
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
    settings.sizes[region_kind::flash] = c.flash_option;
    const device_limits limits = resolve_limits(settings, c.usage);
    EXPECT_EQ(limits.name, c.name);
    EXPECT_EQ(limits.source, c.source);
    EXPECT_EQ(limits.sizes[region_kind::flash], c.flash);
    EXPECT_EQ(limits.sizes[region_kind::ram], c.ram);
    EXPECT_EQ(limits.sizes[region_kind::eeprom], c.eeprom);
  }
}

TEST(Judge, SizesAndAddressesBothCount) {
  device_limits limits;
  limits.name = "atmega328p";
  limits.source = "--mcu";
  // These sizes are flash 32768, RAM 2048 and EEPROM 1024. With RAM starting at 0x100, RAM runs up
  // to 0x0900.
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
  // In "over", flash 33326 - 32768 = 558 bytes, at 0x8000-0x822d, and 33326 / 32768 gives 101.7 %.
  // RAM 2370 - 2048 = 322 bytes, at 0x0900-0x0a41, and 2370 / 2048 gives 115.7 %. Bytes past the
  // end and being over the size are both reported. RAM 1969 / 2048 is 96.14 %: this fails a 96.1
  // threshold, but against 90 % it only warns.
  const judge_case cases[] = {
      {"fits", program(0, 1000, 100), nullptr, nullptr, {}, {}},
      {"a full flash fits", program(0, 32768, 2048), nullptr, nullptr, {}, {}},
      {"bootloader past the end",
       program(0x7e00, 0x8094, 0),
       nullptr,
       nullptr,
       {"flash: 148 bytes past the end at 0x8000-0x8093"},
       {}},
      {"over",
       program(0, 33326, 2370),
       nullptr,
       nullptr,
       {"flash: 558 bytes past the end at 0x8000-0x822d", "flash: over by 558 bytes (101.7 %)",
        "ram: 322 bytes past the end at 0x0900-0x0a41", "ram: over by 322 bytes (115.7 %)"},
       {}},
      {"above the threshold", program(0, 1969, 1969), "96.1", nullptr, {"ram use 96.14% is above 96.1%"}, {}},
      {"warned only", program(0, 1969, 1969), nullptr, "90%", {}, {"ram use 96.1% is above 90%"}},
  };
  for (const judge_case& c : cases) {
    SCOPED_TRACE(c.what);
    memfit_settings settings;
    // Thresholds are parsed from text, with or without a percent sign, as the options would give
    // them.
    if (c.fail_above != nullptr) settings.fail_above = parse_percent(c.fail_above);
    if (c.warn_above != nullptr) settings.warn_above = parse_percent(c.warn_above);
    const verdict judged = judge(c.usage, limits, settings);
    EXPECT_FALSE(judged.no_limits);
    EXPECT_EQ(judged.failures, c.failures);
    EXPECT_EQ(judged.warnings, c.warnings);
  }
  // Default limits carry no sizes, so the verdict must report that there is nothing to check
  // against.
  EXPECT_TRUE(judge(program(0, 10, 0), device_limits{}, memfit_settings{}).no_limits);
}

}  // namespace
