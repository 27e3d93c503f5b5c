// Tests of the Verilog hex writer: address lines, 16-byte lines and word layouts.
#include "lib/formats/verilog/verilog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/formats/text/text_test_util.h"

namespace libmox {
namespace {

using namespace std::string_literals;
using testing::file_text;
using testing::ramp;
using testing::output_section;
using testing::scratch_file;

// One expected file: the word width and order handed to verilog_set_output_options, the sections
// to write, and the exact text, CR LF line ends included.
struct layout_case {
  const char* name;
  unsigned width;
  mox_endian order;
  std::vector<output_section> sections;
  std::string expected;
};

bool write_verilog(const char* path, const layout_case& c) {
  mox* h = mox_open_write(path, "verilog");
  if (h == nullptr) return false;
  // The options come after mox_set_format because verilog_set_output_options refuses a handle
  // whose format is not yet object.
  bool ok = mox_set_format(h, MOX_FORMAT_OBJECT) && verilog_set_output_options(h, c.width, c.order);
  // Every section exists before the first byte is written.
  std::vector<mox_section*> made;
  for (const auto& s : c.sections) {
    mox_section* section = mox_section_create(h, s.name, s.flags);
    // A section that cannot be made closes the handle and reports failure whatever the close
    // returns.
    if (section == nullptr) return mox_close(h) && false;
    section->lma = s.lma;
    section->size = s.bytes.size();
    made.push_back(section);
  }
  for (std::size_t i = 0; i < made.size(); ++i)
    ok = ok && mox_section_write(h, made[i], c.sections[i].bytes.data(), 0, c.sections[i].bytes.size());
  // mox_close is evaluated first so the handle is closed even when an earlier step failed;
  // AddressesMustBeWholeWords relies on the writer's failure reaching this result.
  return mox_close(h) && ok;
}

// In the sixth case 18 bytes from 0 in width 4 give four reversed words on the first line and
// bytes 10 and 11 reversed as 1110 on the second; the last case divides 0x200000000 by 2, and the
// quotient 0x100000000 needs sixteen digits.
TEST(VerilogWriter, LinesFollowWidthAndByteOrder) {
  const layout_case cases[] = {
      {"20 bytes at 0x100", 1, MOX_UNKNOWN_ENDIAN, {{".text", 0x100, ramp(0, 20)}},
       "@00000100\r\n00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\r\n10 11 12 13\r\n"},
      {"pieces in address order; unloaded sections left out", 1, MOX_UNKNOWN_ENDIAN,
       {{".b", 0x20, "\xab"s}, {".a", 0x10, "\xcd"s},
        {".bss", 0, "\x01"s, MOX_SEC_ALLOCATED | MOX_SEC_HAS_CONTENTS}},
       "@00000010\r\nCD\r\n@00000020\r\nAB\r\n"},
      {"an address that needs 16 digits", 1, MOX_UNKNOWN_ENDIAN, {{".far", 0x123456789, "\x01"s}},
       "@0000000123456789\r\n01\r\n"},
      {"two-byte words, big-endian by default", 2, MOX_UNKNOWN_ENDIAN, {{".t", 0x100, ramp(0, 5)}},
       "@00000080\r\n0001 0203 04\r\n"},
      {"two-byte words, little-endian", 2, MOX_LITTLE_ENDIAN, {{".t", 0x100, ramp(0, 5)}},
       "@00000080\r\n0100 0302 04\r\n"},
      {"four-byte words over two lines", 4, MOX_LITTLE_ENDIAN, {{".t", 0, ramp(0, 18)}},
       "@00000000\r\n03020100 07060504 0B0A0908 0F0E0D0C\r\n1110\r\n"},
      {"big-endian words end a full line with a space", 4, MOX_BIG_ENDIAN, {{".t", 0, ramp(0, 16)}},
       "@00000000\r\n00010203 04050607 08090A0B 0C0D0E0F \r\n"},
      {"a quotient of 2^32 after dividing by the width", 2, MOX_BIG_ENDIAN, {{".t", 0x200000000, "\x01\x02"s}},
       "@0000000100000000\r\n0102 \r\n"},
  };
  for (const auto& c : cases) {
    scratch_file file;
    ASSERT_TRUE(write_verilog(file.path(), c)) << c.name;
    EXPECT_EQ(file_text(file.path()), c.expected) << c.name;
  }
}

TEST(VerilogWriter, AddressesMustBeWholeWords) {
  scratch_file file;
  // 0x101 leaves a remainder of 1 when divided by the width of 2, so the write fails.
  EXPECT_FALSE(write_verilog(file.path(), {"odd", 2, MOX_UNKNOWN_ENDIAN, {{".t", 0x101, "ab"}}, ""}));
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
}

TEST(VerilogWriter, NeverReadsAFile) {
  const std::string text = "@00000000\r\n01\r\n";
  testing::handle_ptr h(mox_open_memory("v.hex", "verilog", text.data(), text.size()));
  // The object recogniser gives null and MOX_ERR_WRONG_FORMAT even for text the writer itself
  // could have produced.
  EXPECT_EQ(verilog_vec.recognise_as[MOX_FORMAT_OBJECT](h.get()), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_WRONG_FORMAT);
}

}  // namespace
}  // namespace libmox
