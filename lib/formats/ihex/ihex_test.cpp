// Tests of the Intel HEX target: sections from records, the messages for damaged files, lazy
// contents, and the writer read back.
#include "lib/formats/ihex/ihex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/core/recognise.h"
#include "lib/formats/text/hex_text.h"
#include "lib/formats/text/text_test_util.h"

namespace libmox {
namespace {

using namespace std::string_literals;
using testing::file_text;
using testing::handle_ptr;
using testing::ramp;
using testing::output_section;
using testing::scan_text;
using testing::scratch_file;
using testing::section_row;
using testing::section_rows;
using testing::section_text;
using testing::write_sections;

// rec(type, address, data, ending) builds one record line. As the line numbers in the damaged
// cases show, it ends with a single '\n' unless another ending is given.
constexpr const auto& rec = testing::ihex_record;

// Length 0, address 0, type 1, so the checksum is 0x100 - 1 = 0xFF.
const std::string end_record = ":00000001FF\n";

// A section's file position is that of the ':' opening its first record. A 16-byte record with its
// '\n' takes 1 + 2 * 21 + 1 = 44 characters and a 2-byte base record 16, so the section after two
// data records and a linear base starts at 88 + 16 = 104.
TEST(IhexScan, SectionsFollowRunsOfContiguousData) {
  struct {
    const char* name;
    std::string text;
    std::vector<section_row> sections;
    // A segment base of 0x1000 means 0x10000 and a linear base of 0x0002 means 0x20000, so data at
    // 0x20 lands at 0x30020. A 4-byte linear start sets entry to 0x12345, which a later end
    // record's 0x1234 leaves alone. A segment start of 0x10 followed by a 2-byte linear start of
    // 0x0002 adds up to 0x20010.
    mox_vma entry;
  } cases[] = {
      {"two records in a row", rec(0, 0, ramp(0, 16)) + rec(0, 0x10, ramp(16, 16)) + end_record,
       {{".sec1", 0, 32, 0}}, 0},
      {"a linear base ends the run even when it changes nothing",
       rec(0, 0, ramp(0, 16)) + rec(0, 0x10, ramp(16, 16)) + rec(4, 0, std::string(2, '\0')) +
           rec(0, 0x20, ramp(0, 16)),
       {{".sec1", 0, 32, 0}, {".sec2", 0x20, 16, 104}}, 0},
      {"gaps and going backwards", rec(0, 0x10, ramp(0, 4)) + rec(0, 0x20, ramp(0, 4)) + rec(0, 0, ramp(0, 4)),
       {{".sec1", 0x10, 4, 0}, {".sec2", 0x20, 4, 20}, {".sec3", 0, 4, 40}}, 0},
      {"segment base", rec(2, 0, "\x10\x00"s) + rec(0, 0x10, ramp(0, 2)), {{".sec1", 0x10010, 2, 16}}, 0},
      {"segment and linear bases add up", rec(2, 0, "\x10\x00"s) + rec(4, 0, "\x00\x02"s) + rec(0, 0x20, ramp(0, 2)),
       {{".sec1", 0x30020, 2, 32}}, 0},
      {"an empty record elsewhere keeps the run going",
       rec(0, 0, ramp(0, 2)) + rec(0, 0x100, "") + rec(0, 2, ramp(2, 2)), {{".sec1", 0, 4, 0}}, 0},
      {"nothing after the end record is read, not even garbage",
       rec(0, 0, ramp(0, 2)) + ":00123401B9\n" + rec(0, 0x40, ramp(0, 2)) + "garbage\n", {{".sec1", 0, 2, 0}},
       0x1234},
      {"the end record does not replace a start address",
       rec(5, 0, "\x00\x01\x23\x45"s) + ":00123401B9\n", {}, 0x12345},
      {"a segment start address", rec(3, 0, "\x10\x00\x00\x10"s), {}, 0x10010},
      {"a short linear start adds its high half", rec(3, 0, "\x00\x00\x00\x10"s) + rec(5, 0, "\x00\x02"s),
       {}, 0x20010},
      {"lower-case digits and CRLF", ":020000006a6b29\r\n:00000001ff\r\n", {{".sec1", 0, 2, 0}}, 0},
      {"records of changing lengths go on",
       rec(0, 0, ramp(0, 16)) + rec(0, 0x10, ramp(0, 16)) + rec(0, 0x20, ramp(0, 8)) + rec(0, 0x28, ramp(0, 16)) +
           rec(0, 0x38, ramp(0, 255)) + rec(0, 0x137, ramp(0, 16)),
       {{".sec1", 0, 327, 0}}, 0},
      {"a record of the same length but another type ends the run",
       rec(0, 0, ramp(0, 2)) + rec(0, 2, ramp(2, 2)) + rec(4, 0, "\0\0"s) + rec(0, 4, ramp(0, 2)),
       {{".sec1", 0, 4, 0}, {".sec2", 4, 2, 48}}, 0},
  };
  for (const auto& c : cases) {
    auto out = scan_text(ihex_vec, c.text);
    ASSERT_TRUE(out.recognised) << c.name << ": " << out.messages;
    EXPECT_EQ(out.messages, "") << c.name;
    EXPECT_EQ(section_rows(out.handle.get()), c.sections) << c.name;
    EXPECT_EQ(out.handle->entry_address, c.entry) << c.name;
    // In the changing-lengths case, the 255-byte record ends at 0x38 + 255 = 0x137, where the next
    // goes on: 327 bytes in all. Every section carries the value of the target's section flag
    // mask.
    for (mox_section* s = out.handle->sections; s != nullptr; s = s->next) EXPECT_EQ(s->flags, 0x103u) << c.name;
  }
}

// Faults seen before the scan begins print nothing and mean "wrong format": no ':' at byte 0,
// fewer than nine bytes, or a first type above 5. Later faults name the file and line and mean
// "bad value", except a record cut off by the end of the file.
TEST(IhexScan, DamagedFilesAreRefusedWithLineNumbers) {
  struct {
    const char* name;
    std::string text;
    // In ":0100000041FF" the bytes 01, 00, 00, 00 and 41 add to 0x42, so the expected checksum is
    // 0x100 - 0x42 = 0xBE, 190.
    mox_error error;
    const char* message;  // empty when none is expected
  } cases[] = {
      {"a leading blank line", "\n" + rec(0, 0, "A"), MOX_ERR_WRONG_FORMAT, ""},
      {"shorter than a record head", ":000000", MOX_ERR_WRONG_FORMAT, ""},
      {"a type above 5 in the first record", ":00000006FA\n", MOX_ERR_WRONG_FORMAT, ""},
      {"a blank at the end of a line", rec(0, 0, "A", " \n"), MOX_ERR_BAD_VALUE,
       "t.hex:1: unexpected character ` ' in Intel Hex file\n"},
      {"a control character", rec(0, 0, "A") + "\n\x01", MOX_ERR_BAD_VALUE,
       "t.hex:3: unexpected character `\\001' in Intel Hex file\n"},
      {"a non-digit in the data", ":01000000G1BE\n", MOX_ERR_BAD_VALUE,
       "t.hex:1: unexpected character `G' in Intel Hex file\n"},
      {"a bad checksum", rec(0, 0, "A") + ":0100000041FF\n", MOX_ERR_BAD_VALUE,
       "t.hex:2: bad checksum in Intel Hex file (expected 190, found 255)\n"},
      {"a segment base of one byte", rec(2, 0, "\x10"s), MOX_ERR_BAD_VALUE,
       "t.hex:1: bad extended address record length in Intel Hex file\n"},
      {"a linear base of three bytes", rec(4, 0, "abc"), MOX_ERR_BAD_VALUE,
       "t.hex:1: bad extended linear address record length in Intel Hex file\n"},
      {"a segment start of two bytes", rec(3, 0, "ab"), MOX_ERR_BAD_VALUE,
       "t.hex:1: bad extended start address length in Intel Hex file\n"},
      {"a linear start of three bytes", rec(5, 0, "abc"), MOX_ERR_BAD_VALUE,
       "t.hex:1: bad extended linear start address length in Intel Hex file\n"},
      {"an unknown type", rec(0, 0, "A") + "\r\n" + rec(6, 0, ""), MOX_ERR_BAD_VALUE,
       "t.hex:3: unrecognized ihex type 6 in Intel Hex file\n"},
      {"a record cut short", rec(0, 0, "A") + ":1000000000", MOX_ERR_FILE_TRUNCATED, ""},
  };
  for (const auto& c : cases) {
    auto out = scan_text(ihex_vec, c.text);
    EXPECT_FALSE(out.recognised) << c.name;
    EXPECT_EQ(out.error, c.error) << c.name;
    if (*c.message == '\0')
      EXPECT_EQ(out.messages, "") << c.name;
    else
      EXPECT_NE(out.messages.find(c.message), std::string::npos) << c.name << ": " << out.messages;
    // A refused file leaves no private record on the handle.
    EXPECT_EQ(out.handle->format_data, nullptr) << c.name;
  }
}

// Records are decoded whole where the read window holds them and piece by piece where one
// crosses its end; every position of the window's end within a record must give the same.
TEST(IhexScan, RecordsAcrossTheEndOfAReadWindow) {
  // Each data record with "\r\n" is 45 characters. Zero to 47 blank lines after the base record
  // move the window's end over every character of a record.
  constexpr std::size_t window = text_window::WINDOW_SIZE;
  for (std::size_t shift = 0; shift < 48; ++shift) {
    std::string text = rec(4, 0, "\0\0"s) + std::string(shift, '\n');
    const std::size_t first = text.size();
    std::size_t records = 0;
    std::size_t crossing_line = 0;
    while (text.size() < window + 100) {
      const std::size_t start = text.size();
      text += rec(0, static_cast<unsigned>(16 * records), ramp(static_cast<unsigned>(records), 16), "\r\n");
      ++records;
      if (start < window && text.size() >= window) crossing_line = 1 + shift + records;
    }
    const std::string good = text + end_record;
    auto out = scan_text(ihex_vec, good);
    ASSERT_TRUE(out.recognised) << shift << ": " << out.messages;
    EXPECT_EQ(section_rows(out.handle.get()),
              (std::vector<section_row>{{".sec1", 0, 16 * records, static_cast<mox_file_ptr>(first)}}))
        << shift;
    // The last byte of ramp(records - 1, 16) is records - 1 + 15.
    EXPECT_EQ(section_text(out.handle.get(), out.handle->sections)[16 * records - 1],
              static_cast<char>(records - 1 + 15));

    // The same file with a stray character and then a bad checksum in the record across the end,
    // and in one well inside the window.
    const std::size_t middle_line = 1 + shift + 20;
    // The twentieth data record, index 19, starts 19 records of 45 characters after the first.
    const std::size_t middle_start = first + 19 * 45;
    for (const auto& [line_start, line] : {std::pair{text.rfind(':', window - 1), crossing_line},
                                           std::pair{middle_start, middle_line}}) {
      ASSERT_EQ(good[line_start], ':');
      std::string stray = good;
      // Character 9 is the first data digit, after ':' and eight header digits. shift % 32 moves
      // the stray over all 32 data digits of a 16-byte record.
      stray[line_start + 9 + shift % 32] = 'g';
      out = scan_text(ihex_vec, stray);
      EXPECT_FALSE(out.recognised) << shift;
      EXPECT_NE(out.messages.find("t.hex:" + std::to_string(line) + ": unexpected character `g' in Intel Hex file\n"),
                std::string::npos)
          << shift << ": " << out.messages;
      std::string bad_sum = good;
      // Character 41 = 1 + 8 + 32 is the first checksum digit; swapping '0' and '1' there breaks
      // the sum but keeps it hex.
      bad_sum[line_start + 41] = bad_sum[line_start + 41] == '0' ? '1' : '0';
      out = scan_text(ihex_vec, bad_sum);
      EXPECT_FALSE(out.recognised) << shift;
      EXPECT_NE(out.messages.find("t.hex:" + std::to_string(line) + ": bad checksum in Intel Hex file"),
                std::string::npos)
          << shift << ": " << out.messages;
    }
    // A gap in the addresses inside the window starts a new section there.
    std::string gap = rec(4, 0, "\0\0"s) + std::string(shift, '\n');
    // Records from index 19 on move up by 0x8000, so the second section starts with the twentieth
    // record, at middle_start.
    for (std::size_t i = 0; i < records; ++i)
      gap += rec(0, static_cast<unsigned>(16 * i + (i >= 19 ? 0x8000 : 0)), ramp(static_cast<unsigned>(i), 16), "\r\n");
    out = scan_text(ihex_vec, gap + end_record);
    ASSERT_TRUE(out.recognised) << shift << ": " << out.messages;
    EXPECT_EQ(section_rows(out.handle.get()),
              (std::vector<section_row>{{".sec1", 0, 16 * 19, static_cast<mox_file_ptr>(first)},
                                        {".sec2", 0x8000 + 16 * 19, 16 * (records - 19),
                                         static_cast<mox_file_ptr>(middle_start)}}))
        << shift;
  }
}

// The record at 0x110 follows on from 0x100 + 16, so both join into one 19-byte section despite
// the extra line end between them. Bytes 14 to 17 cross that join: 0x3E '>' and 0x3F '?' end the
// first record, and 0x40 '@' and 0x41 'A' begin the second.
TEST(IhexContents, DecodedOnFirstRequestAndKept) {
  const std::string text =
      rec(0, 0x100, ramp(0x30, 16)) + "\r\n" + rec(0, 0x110, ramp(0x40, 3)) + rec(0, 0, "Z") + end_record;
  auto out = scan_text(ihex_vec, text);
  ASSERT_TRUE(out.recognised);
  mox* h = out.handle.get();
  ASSERT_EQ(h->section_count, 2u);
  mox_section* first = h->sections;
  EXPECT_EQ(first->format_data, nullptr) << "nothing is decoded while scanning";
  char piece[4];
  ASSERT_TRUE(mox_section_read(h, first, piece, 14, 4));
  EXPECT_EQ(std::string(piece, 4), ">?@A");
  EXPECT_NE(first->format_data, nullptr);
  EXPECT_EQ(section_text(h, first), ramp(0x30, 16) + ramp(0x40, 3));
  EXPECT_EQ(section_text(h, first->next), "Z");
  // Offset 17 plus 4 runs past the 19-byte section.
  EXPECT_FALSE(ihex_vec.read_section_contents(h, first, piece, 17, 4));
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
}

TEST(IhexRecognition, TheDefaultSearchFindsHexFiles) {
  const std::string text = rec(0, 0, "AB") + end_record;
  handle_ptr h(mox_open_memory("fw.hex", nullptr, text.data(), text.size()));
  ASSERT_TRUE(mox_recognise(h.get(), MOX_FORMAT_OBJECT));
  EXPECT_STREQ(h->target->name, "ihex");
  ASSERT_EQ(h->section_count, 1u);
  EXPECT_EQ(section_text(h.get(), h->sections), "AB");
}

// 0x12345 lies below 1 MiB, so the writer uses a segment base of 0x10000, written as 0x1000, and
// offset 0x2345. At 0x1FFF8 only 8 bytes fit below the next 64 KiB, so the record is cut there and
// a new segment base of 0x2000 follows.
TEST(IhexWriter, RecordsBasesAndStartAddress) {
  // Above 1 MiB the segment base is first reset to 0, then a linear base is written: 0x800100
  // gives 0x0080 and offset 0x100. The address 0xFFFFFFFF80000010 keeps its low half, 0x80000010.
  // .bss lacks the loaded flag and is never queued.
  struct {
    const char* name;
    std::vector<output_section> sections;
    mox_vma entry;
    std::string expected;
  } cases[] = {
      {"sixteen bytes to a record", {{".text", 0, ramp(0, 20)}}, 0,
       rec(0, 0, ramp(0, 16), "\r\n") + rec(0, 0x10, ramp(16, 4), "\r\n") + ":00000001FF\r\n"},
      {"a segment base below 1 MiB and a start segment", {{".text", 0x12345, "ab"}}, 0x100,
       rec(2, 0, "\x10\x00"s, "\r\n") + rec(0, 0x2345, "ab", "\r\n") +
           rec(3, 0, "\x00\x00\x01\x00"s, "\r\n") + ":00000001FF\r\n"},
      {"no record crosses 64 KiB", {{".text", 0x1FFF8, ramp(0, 16)}}, 0,
       rec(2, 0, "\x10\x00"s, "\r\n") + rec(0, 0xFFF8, ramp(0, 8), "\r\n") +
           rec(2, 0, "\x20\x00"s, "\r\n") + rec(0, 0, ramp(8, 8), "\r\n") + ":00000001FF\r\n"},
      {"a linear base above 1 MiB after a segment base", {{".a", 0x10000, "a"}, {".b", 0x800100, "b"}}, 0x800000,
       rec(2, 0, "\x10\x00"s, "\r\n") + rec(0, 0, "a", "\r\n") +
           rec(2, 0, "\x00\x00"s, "\r\n") + rec(4, 0, "\x00\x80"s, "\r\n") +
           rec(0, 0x100, "b", "\r\n") + rec(5, 0, "\x00\x80\x00\x00"s, "\r\n") + ":00000001FF\r\n"},
      {"sign-extended addresses keep their low half", {{".hi", 0xFFFFFFFF80000010u, "x"}}, 0,
       rec(4, 0, "\x80\x00"s, "\r\n") + rec(0, 0x10, "x", "\r\n") + ":00000001FF\r\n"},
      {"pieces go out in address order; unloaded sections not at all",
       {{".b", 0x20, "b"}, {".a", 0x10, "a"}, {".bss", 0, "z", MOX_SEC_ALLOCATED | MOX_SEC_HAS_CONTENTS}}, 0,
       rec(0, 0x10, "a", "\r\n") + rec(0, 0x20, "b", "\r\n") + ":00000001FF\r\n"},
  };
  for (const auto& c : cases) {
    scratch_file file;
    ASSERT_TRUE(write_sections(file.path(), "ihex", c.sections, c.entry)) << c.name;
    EXPECT_EQ(file_text(file.path()), c.expected) << c.name;
  }
}

// 0x100000000 exceeds 32 bits and is not a sign-extended 32-bit address, so the write fails.
TEST(IhexWriter, RefusesAddressesBeyond32Bits) {
  scratch_file file;
  testing::captured_messages captured;
  EXPECT_FALSE(write_sections(file.path(), "ihex", {{".far", 0x100000000u, "x"}}));
  const std::string printed = captured.take();
  EXPECT_NE(printed.find(" 64-bit address 0x100000000 out of range for Intel Hex file"), std::string::npos) << printed;
}

}  // namespace
}  // namespace libmox
