// Bars, sizes and names as the reports write them.
#include "tool/memfit/report_text.h"

#include <gtest/gtest.h>

using namespace memfit;

namespace {

// Cases sit on the 5% steps. 4 of 100 fills nothing and 5 fills one mark. 99 fills only 19 because
// the count is rounded down. 300 clamps at 20. 136 of 1024 (13.3%) gives 2.
TEST(Bar, OneMarkPerFullTwentieth) {
  struct bar_case {
    std::uint64_t used, size;
    const char* bar;
  };
  const bar_case cases[] = {
      {0, 100, "...................."},    {4, 100, "...................."},  {5, 100, "#..................."},
      {136, 1024, "##.................."}, {99, 100, "###################."}, {100, 100, "####################"},
      {300, 100, "####################"},
  };
  for (const bar_case& c : cases) EXPECT_EQ(usage_bar(c.used, c.size), c.bar) << c.used << "/" << c.size;
}

// The ESC of a terminal sequence is escaped while the printable "[2J" after it is kept. A lone
// "\xc3" lead is escaped as a sequence cut short, and "caf\xc3\xa9" passes through whole.
TEST(Shown, ControlBytesAndBadUtf8AreEscaped) {
  const std::pair<std::string, const char*> cases[] = {
      {".text", ".text"},        {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\x1b[2Jx", "\\x1b[2Jx"}, {"tab\there\x7f", "tab\\x09here\\x7f"},
      {"bad\xff", "bad\\xff"},   {"\xc3", "\\xc3"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(shown_text(text), shown);
}

// 1075 and 1076 bracket the half-up rounding at 1.05 KiB. 1048063 stays in KiB as "1023.5" just
// below 1 MiB. UINT64_MAX checks that the wide arithmetic does not wrap.
TEST(SizeText, BytesOrKibibytesWithOneDecimal) {
  struct size_case {
    std::uint64_t bytes;
    bool human;
    const char* text;
  };
  const size_case cases[] = {
      {32154, false, "32154"},    {0, true, "0 B"},
      {1023, true, "1023 B"},     {1024, true, "1.0 KiB"},
      {1075, true, "1.0 KiB"},    {1076, true, "1.1 KiB"},
      {32154, true, "31.4 KiB"},  {1048063, true, "1023.5 KiB"},
      {1048576, true, "1.0 MiB"}, {UINT64_MAX, true, "17592186044416.0 MiB"},
  };
  for (const size_case& c : cases) EXPECT_EQ(size_text(c.bytes, c.human), c.text) << c.bytes;
}

}  // namespace
