// Size and percentage arguments, exact shares and their rounding.
#include "tool/memfit/numbers.h"

#include <gtest/gtest.h>

using namespace memfit;

namespace {

// Covers the largest sizes below 2^32 with each suffix (4194303K and 4095M). 4096M is exactly 2^32
// and is refused, and so are suffixes and signs that do not belong.
TEST(ParseSize, AcceptsBytesAndBinarySuffixes) {
  struct size_case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  const size_case cases[] = {
      {"512", 512},
      {"32K", 32768},
      {"32k", 32768},
      {"2M", 2097152},
      {"4194303K", 4294966272U},
      {"4095M", 4293918720U},
      {"4294967295", 4294967295U},
      {"0x8000", 32768},
      {"0X8000", 32768},
      {"0x100", 256},
      {"0x1K", 1024},
      {"31.5K", 32256},
      {"0.5K", 512},
      {"1.5M", 1572864},
      {"1.0", 1},
      {"1.5", std::nullopt},
      {"0.1K", std::nullopt},  // not a whole number of bytes
      {"4294967296", std::nullopt},
      {"4096M", std::nullopt},
      {"0", std::nullopt},
      {"0K", std::nullopt},
      {"", std::nullopt},
      {"K", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12Q", std::nullopt},
      {"1KB", std::nullopt},
      {"0x", std::nullopt},
      {"1e3", std::nullopt},
      {"5.", std::nullopt},
      {".5K", std::nullopt},
      {"0x1.8K", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"90%", std::nullopt},
  };
  // The text is quoted in the failure message so that the empty and space-padded cases can be told
  // apart.
  for (const size_case& c : cases) EXPECT_EQ(parse_size(c.text), c.expected) << '"' << c.text << '"';
}

// Hex works here as it does for sizes ("0x10" gives 16), and "1.0000001" has seven decimals, one
// more than the parser allows.
TEST(ParsePercent, SharesTheSyntaxOfSizes) {
  struct percent_case {
    const char* text;
    bool valid;
    std::uint64_t mantissa;
    unsigned decimals;
  };
  const percent_case cases[] = {
      {"90", true, 90, 0},        {"90%", true, 90, 0},    {"99.5", true, 995, 1},
      {"0", true, 0, 0},          {"1000", true, 1000, 0}, {"96.125", true, 96125, 3},
      {"0x10", true, 16, 0},      {"1000.1", false, 0, 0}, {"-5", false, 0, 0},
      {"", false, 0, 0},          {"nan", false, 0, 0},    {".5", false, 0, 0},
      {"1e3", false, 0, 0},       {"90%%", false, 0, 0},   {"90 %", false, 0, 0},
      {"1.0000001", false, 0, 0},  // more decimals than a threshold needs
  };
  for (const percent_case& c : cases) {
    const std::optional<typed_number> number = parse_percent(c.text);
    ASSERT_EQ(number.has_value(), c.valid) << '"' << c.text << '"';
    if (!number) continue;
    EXPECT_EQ(number->mantissa, c.mantissa) << c.text;
    EXPECT_EQ(number->decimals, c.decimals) << c.text;
  }
}

// Checks the exact comparison, and for the cases above the threshold also the shortest text that
// still shows the share above it.
TEST(Share, ComparedExactlyAndShownAboveTheThreshold) {
  struct share_case {
    std::uint64_t used, size;
    const char* percent;
    bool above;
    const char* shown;  // only when above
  };
  // For 2370/2130 against 100: at one decimal the cut is 1112, already above 1000. The doubled
  // value 2225 then rounds to 1113, so "111.3" is shown, not the cut 111.2.
  const share_case cases[] = {
      {60, 100, "50", true, "60.0"},
      {60, 100, "60", false, ""},                               // exactly at the limit is not above it
      {33326, 32768, "100", true, "101.7"},                     // 101.70%
      {2370, 2048, "100", true, "115.7"},                       // 115.72%
      {2370, 2130, "100", true, "111.3"},                       // 111.27%: rounded as in the table once above
      {1969, 2048, "96.1", true, "96.14"},                      // 96.142...%: 96.1 would not be above 96.1
      {1968, 2048, "96.1", false, ""},                          // 96.09375%
      {32769, 32768, "100", true, "100.003"},                   // 100.00305%: one byte over
      {4294967295U, 4294967294U, "100", true, "100.00000002"},  // 100.0000000233%
      {1, 3, "33.333333", true, "33.3333333"},                  // 33.33333333...%
      {1, 3, "33.333334", false, ""},
  };
  for (const share_case& c : cases) {
    // Thresholds go through parse_percent, so they carry the same mantissa and decimals a user's
    // argument would.
    const std::optional<typed_number> percent = parse_percent(c.percent);
    ASSERT_TRUE(percent) << c.percent;
    EXPECT_EQ(share_above(c.used, c.size, *percent), c.above) << c.used << "/" << c.size << " " << c.percent;
    if (c.above) EXPECT_EQ(share_text_above(c.used, c.size, *percent), c.shown) << c.used << "/" << c.size;
  }
}

// Each case traces the zero stripping: {1000, 3} loses three zeros and prints as the whole number
// "1".
TEST(NumberText, WritesTheNumberBackPlainly) {
  const std::pair<typed_number, const char*> cases[] = {
      {{90, 0}, "90"}, {{961, 1}, "96.1"}, {{96100, 3}, "96.1"}, {{5, 2}, "0.05"}, {{1000, 3}, "1"}, {{0, 2}, "0"},
  };
  for (const auto& [number, text] : cases) EXPECT_EQ(number_text(number), text);
}

// 9995/10000 gives (19990000 + 10000) / 20000 = 1000, so 99.95% rounds up to 100.0%. A 64-bit
// maximum over 1 is capped at UINT64_MAX rather than wrapping.
TEST(Percent, RoundsHalfUpToTenths) {
  struct percent_case {
    std::uint64_t used, size, tenths;
  };
  const percent_case cases[] = {
      {0, 512, 0},      {60, 8192, 7},       {6, 512, 12},   {1, 2000, 1},  // 0.05% rounds up
      {1, 2001, 0},     {13, 8, 1625},       {16, 16, 1000}, {0xffffffffffffffffULL, 1, UINT64_MAX},
      {999, 1000, 999}, {9995, 10000, 1000},
  };
  for (const percent_case& c : cases) EXPECT_EQ(tenths_of_percent(c.used, c.size), c.tenths) << c.used << "/" << c.size;
}

}  // namespace
