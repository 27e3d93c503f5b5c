// Tests of the size reports on handles whose sections are made in code.
#include "tool/report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/mox.h"

using namespace libmox;

namespace {

// Code with contents: add_section counts it as text in every layout.
constexpr mox_section_flags text_flags = MOX_SEC_ALLOCATED | MOX_SEC_LOADED | MOX_SEC_CODE | MOX_SEC_HAS_CONTENTS;
// Read-only without code: text in the Berkeley layout, and data in ZOT because it has contents.
constexpr mox_section_flags rodata_flags =
    MOX_SEC_ALLOCATED | MOX_SEC_LOADED | MOX_SEC_READ_ONLY | MOX_SEC_HAS_CONTENTS;
// add_section never tests MOX_SEC_DATA: this counts as data only because it has contents and is
// neither code nor read-only.
constexpr mox_section_flags data_flags = MOX_SEC_ALLOCATED | MOX_SEC_LOADED | MOX_SEC_DATA | MOX_SEC_HAS_CONTENTS;

// One section to create: its flags pick the column it is summed into, and the SysV table prints
// size and vma.
struct section_spec {
  const char* name;
  mox_section_flags flags;
  std::uint64_t size;
  std::uint64_t vma;
};

size_settings settings_for(size_layout layout, size_radix radix, bool common = false, bool totals = false) {
  size_settings settings;
  settings.layout = layout;
  settings.radix = radix;
  settings.common = common;
  settings.totals = totals;
  return settings;
}

// A failed ASSERT_NE returns from this helper alone, so later specs are skipped while the calling
// test goes on with the failure recorded.
void add_sections(mox* handle, const std::vector<section_spec>& sections) {
  for (const section_spec& wanted : sections) {
    mox_section* section = mox_section_create(handle, wanted.name, wanted.flags);
    ASSERT_NE(section, nullptr) << wanted.name;
    section->size = wanted.size;
    section->vma = wanted.vma;
  }
}

// A named handle with the given sections; the binary target keeps section creation generic.
mox* handle_with(const char* name, const std::vector<section_spec>& sections) {
  // Static, so the byte stays in place for the handle's whole life, whatever the library does with
  // the pointer.
  static const std::uint8_t byte = 0;
  mox* handle = mox_open_memory(name, "binary", &byte, 1);
  if (handle != nullptr) add_sections(handle, sections);
  return handle;
}

// Reusing one report across calls carries the header count and the totals from handle to handle;
// the overload below starts each call afresh.
std::string report_of(size_report& report, mox* handle) {
  testing::internal::CaptureStdout();
  report.print_handle(handle);
  return testing::internal::GetCapturedStdout();
}

std::string report_of(const size_settings& settings, mox* handle) {
  size_report report(settings);
  return report_of(report, handle);
}

// print_number reads only the radix from the settings, so the Berkeley layout here has no effect
// on the result.
std::string number_text(size_radix radix, int width, std::uint64_t value) {
  const size_report report(settings_for(LAYOUT_BERKELEY, radix));
  testing::internal::CaptureStdout();
  report.print_number(width, value);
  return testing::internal::GetCapturedStdout();
}

TEST(PrintNumber, RadixFormsAndWidths) {
  struct number_case {
    size_radix radix;
    int width;
    std::uint64_t value;
    const char* expected;
  };
  // UINT64_MAX in octal is 22 digits plus the leading 0, 23 characters, so width 25 pads two
  // spaces. Width 70 for one digit needs 69 spaces, which put_right_aligned writes as 32, 32 and
  // 5.
  const number_case cases[] = {
      {RADIX_DECIMAL, 7, 0, "      0"},
      {RADIX_DECIMAL, 2, 12345, "12345"},
      {RADIX_DECIMAL, 0, UINT64_MAX, "18446744073709551615"},
      {RADIX_OCTAL, 7, 0, "     00"},
      {RADIX_OCTAL, 1, 8, "010"},
      {RADIX_OCTAL, 0, UINT64_MAX, "01777777777777777777777"},
      {RADIX_OCTAL, 25, UINT64_MAX, "  01777777777777777777777"},
      {RADIX_HEX, 4, 255, "0xff"},
      {RADIX_HEX, 10, 0, "       0x0"},
      {RADIX_HEX, 1, UINT64_MAX, "0xffffffffffffffff"},
      {RADIX_DECIMAL, 70, 7, "                                                                     7"},
  };
  for (const number_case& c : cases) {
    EXPECT_EQ(number_text(c.radix, c.width, c.value), c.expected) << "radix " << c.radix << " value " << c.value;
  }
}

// .rodata is read-only without code; .lit is the same without contents; .debug is not allocated.
const std::vector<section_spec> mixed_sections = {
    {".text", text_flags, 4, 0},
    {".rodata", rodata_flags, 8, 0x100},
    {".lit", MOX_SEC_ALLOCATED | MOX_SEC_READ_ONLY, 16, 0x200},
    {".data", data_flags, 2, 0x800060},
    {".bss", MOX_SEC_ALLOCATED, 1, 0x800062},
    {".debug_info", MOX_SEC_HAS_CONTENTS | MOX_SEC_DEBUGGING, 100, 0},
};

TEST(OneLineReport, LayoutsSortSectionsDifferently) {
  struct layout_case {
    size_layout layout;
    size_radix radix;
    const char* expected;
  };
  const layout_case cases[] = {
      {LAYOUT_BERKELEY, RADIX_DECIMAL,
       "   text\t   data\t    bss\t    dec\t    hex\tfilename\n"
       "     28\t      2\t      1\t     31\t     1f\tmixed.o"},
      {LAYOUT_BERKELEY, RADIX_OCTAL,
       "   text\t   data\t    bss\t    oct\t    hex\tfilename\n"
       "    034\t     02\t     01\t     37\t     1f\tmixed.o"},
      {LAYOUT_BERKELEY, RADIX_HEX,
       "   text\t   data\t    bss\t    dec\t    hex\tfilename\n"
       "   0x1c\t    0x2\t    0x1\t     31\t     1f\tmixed.o"},
      {LAYOUT_ZOT, RADIX_DECIMAL,
       "      text       data        bss      total filename\n"
       "         4         10         17         31 mixed.o"},
  };
  for (const layout_case& c : cases) {
    mox* handle = handle_with("mixed.o", mixed_sections);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(report_of(settings_for(c.layout, c.radix), handle), c.expected) << "layout " << c.layout << " radix " << c.radix;
    EXPECT_TRUE(mox_close(handle));
  }
}

// Totals are summed only because totals is set; 5 + 7 + 3 = 15, or f in the hex column. The second
// handle gets no header because one_line_rows_ is already 1.
TEST(OneLineReport, HeaderOnceAndTotalsAccumulate) {
  size_report report(settings_for(LAYOUT_BERKELEY, RADIX_DECIMAL, false, true));
  mox* first = handle_with("first.o", {{".text", text_flags, 5, 0}});
  mox* second = handle_with("second.o", {{".data", data_flags, 7, 0}, {".bss", MOX_SEC_ALLOCATED, 3, 0}});
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(report_of(report, first),
            "   text\t   data\t    bss\t    dec\t    hex\tfilename\n"
            "      5\t      0\t      0\t      5\t      5\tfirst.o");
  EXPECT_EQ(report_of(report, second), "      0\t      7\t      3\t     10\t      a\tsecond.o");
  EXPECT_EQ(report.one_line_rows(), 2);
  EXPECT_EQ(report.totals().text, 5u);
  EXPECT_EQ(report.totals().data, 7u);
  EXPECT_EQ(report.totals().bss, 3u);
  testing::internal::CaptureStdout();
  report.print_totals_line();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "      5\t      7\t      3\t     15\t      f\t(TOTALS)\n");
  EXPECT_TRUE(mox_close(first));
  EXPECT_TRUE(mox_close(second));
}

// A number wider than its 7 or 10 columns is printed in full and pushes the rest of the line
// right. The text 0xffffffff + 1 + 1 = 4294967297, which is 0x100000001. UINT64_MAX - 2 + 2
// reaches UINT64_MAX exactly, with no wrap.
TEST(OneLineReport, WideNumbersShownInFull) {
  struct wide_case {
    const char* name;
    size_layout layout;
    size_radix radix;
    std::uint64_t text;
    const char* expected;
  };
  // Every case adds one byte of data and one of bss to the text.
  const wide_case cases[] = {
      {"a sum of four gigabytes", LAYOUT_BERKELEY, RADIX_DECIMAL, 0xffffffffu,
       "   text\t   data\t    bss\t    dec\t    hex\tfilename\n"
       "4294967295\t      1\t      1\t4294967297\t100000001\tbig.o"},
      {"the largest sum in octal", LAYOUT_BERKELEY, RADIX_OCTAL, UINT64_MAX - 2,
       "   text\t   data\t    bss\t    oct\t    hex\tfilename\n"
       "01777777777777777777775\t     01\t     01\t1777777777777777777777\tffffffffffffffff\tbig.o"},
      {"the largest sum in hex, ZOT layout", LAYOUT_ZOT, RADIX_HEX, UINT64_MAX - 2,
       "      text       data        bss      total filename\n"
       "0xfffffffffffffffd        0x1        0x1 0xffffffffffffffff big.o"},
  };
  for (const wide_case& c : cases) {
    mox* handle = handle_with(
        "big.o", {{".text", text_flags, c.text, 0}, {".data", data_flags, 1, 0}, {".bss", MOX_SEC_ALLOCATED, 1, 0}});
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(report_of(settings_for(c.layout, c.radix), handle), c.expected) << c.name;
    EXPECT_TRUE(mox_close(handle));
  }
}

// First case: the name width is 5, so "section" overruns it. The size width is max(1 digit,
// "size") = 4, and the address width is 7, from 8388704 (0x800060). .gone has no flags, so
// in_sysv_table drops it from the rows, from the total and from the address width. 0x12c (300) is
// 5 characters wide.
TEST(SystemVReport, Tables) {
  struct table_case {
    const char* name;
    std::vector<section_spec> sections;
    size_radix radix;
    bool common;
    const char* expected;
  };
  const table_case cases[] = {
      {"short names overflow the heads line",
       {{".text", text_flags, 4, 0}, {".data", data_flags, 2, 0x800060}},
       RADIX_DECIMAL,
       false,
       "t.o  :\nsection   size      addr\n.text      4         0\n.data      2   8388704\nTotal      6\n\n"},
      {"sections without flags are left out; long names widen the column",
       {{".text.startup", text_flags, 300, 0x10}, {".gone", MOX_SEC_NO_FLAGS, 99, 0x9999}},
       RADIX_HEX,
       false,
       "t.o  :\nsection          size   addr\n.text.startup   0x12c   0x10\nTotal           0x12c\n\n"},
      {"no sections at all",
       {},
       RADIX_DECIMAL,
       false,
       "t.o  :\nsection   size   addr\nTotal      0\n\n"},
      {"common row widens a short name column",
       {{".bss", MOX_SEC_ALLOCATED, 8, 0}},
       RADIX_OCTAL,
       true,
       "t.o  :\nsection   size   addr\n.bss     010     00\n*COM*     00     00\nTotal    010\n\n"},
  };
  for (const table_case& c : cases) {
    size_report report(settings_for(LAYOUT_SYSV, c.radix, c.common));
    mox* handle = handle_with("t.o", c.sections);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(report_of(report, handle), c.expected) << c.name;
    // The SysV table never touches one_line_rows_, so it prints no one-line header and the count
    // stays 0.
    EXPECT_EQ(report.one_line_rows(), 0) << c.name;
    EXPECT_TRUE(mox_close(handle));
  }
}

// Member handles carry their archive's name in the title or after the file name.
TEST(MemberReport, NamesTheArchive) {
  struct member_case {
    size_layout layout;
    const char* expected;
  };
  const member_case cases[] = {
      {LAYOUT_SYSV, "m.o   (ex lib.a):\nsection   size   addr\n.data      3      0\nTotal      3\n\n"},
      {LAYOUT_ZOT,
       "      text       data        bss      total filename\n"
       "         0          3          0          3 m.o (ex lib.a)"},
  };
  for (const member_case& c : cases) {
    // The archive handle is made by hand so that the member's containing_archive points to it and
    // supplies the "lib.a" name.
    mox* archive = _mox_new_handle();
    ASSERT_NE(archive, nullptr);
    ASSERT_NE(mox_select_target("binary", archive), nullptr);
    ASSERT_NE(mox_set_file_name(archive, "lib.a"), nullptr);
    mox* member = _mox_new_member_handle(archive);
    ASSERT_NE(member, nullptr);
    ASSERT_NE(mox_set_file_name(member, "m.o"), nullptr);
    add_sections(member, {{".data", data_flags, 3, 0}});
    // SysV title: "m.o", two spaces, then " (ex lib.a)" and the colon, which gives three spaces
    // before the parenthesis. ZOT appends " (ex lib.a)" after the name.
    EXPECT_EQ(report_of(settings_for(c.layout, RADIX_DECIMAL), member), c.expected) << "layout " << c.layout;
    EXPECT_TRUE(mox_close(member));
    EXPECT_TRUE(mox_close(archive));
  }
}

}  // namespace
