// Tests of the S-record targets: sections and symbols from records and listings, the messages
// for damaged files, lazy contents, and the writers read back.
#include "lib/formats/srec/srec.h"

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

// Builds a record's text from type, address and data, ending in "\n" unless another end is given;
// the file positions below are counted from these lengths.
constexpr const auto& rec = testing::srec_record;

struct symbol_row {
  std::string name;
  mox_vma value;
  bool operator==(const symbol_row&) const = default;
};
std::ostream& operator<<(std::ostream& out, const symbol_row& r) {
  return out << r.name << "=" << r.value;
}

// Sizes the table from symbol_table_bound, as callers of the library do, then checks that each
// symbol is global and absolute and that the table ends with null.
std::vector<symbol_row> symbols_of(mox* h) {
  std::vector<mox_symbol*> table(static_cast<std::size_t>(h->target->symbol_table_bound(h)) / sizeof(mox_symbol*));
  const std::int64_t count = h->target->read_symbol_table(h, table.data());
  std::vector<symbol_row> rows;
  for (std::int64_t i = 0; i < count; ++i) {
    EXPECT_EQ(table[i]->flags, MOX_SYM_GLOBAL);
    EXPECT_TRUE(mox_is_abs_section(table[i]->section));
    rows.push_back({table[i]->name, table[i]->value});
  }
  EXPECT_EQ(table[count], nullptr);
  return rows;
}

// A 17-character record line; being S0, it ends any run it follows.
const std::string header = rec('0', 0, "hdr");

// Sections are rows of name, address, size and the file position of the run's first 'S'. A 16-byte
// S1 record is 43 characters with its newline, so after it and the 11 of "S5030000FC\n" the second
// run starts at 54; in the symbol-line case 13 + 27 gives 40.
TEST(SrecScan, SectionsSymbolsAndStartAddress) {
  struct {
    const char* name;
    const mox_target& target;
    std::string text;
    std::vector<section_row> sections;
    std::vector<symbol_row> symbols;
    mox_vma entry;
  } cases[] = {
      {"two S1 records in a row", srec_vec, rec('1', 0, ramp(0, 16)) + rec('1', 0x10, ramp(16, 16)),
       {{".sec1", 0, 32, 0}}, {}, 0},
      {"an S5 record splits a run", srec_vec, rec('1', 0, ramp(0, 16)) + rec('5', 0, "") + rec('1', 0x10, ramp(16, 16)),
       {{".sec1", 0, 16, 0}, {".sec2", 0x10, 16, 54}}, {}, 0},
      {"an S4 record does not", srec_vec, rec('1', 0, ramp(0, 16)) + "S4030000FC\n" + rec('1', 0x10, ramp(16, 16)),
       {{".sec1", 0, 32, 0}}, {}, 0},
      {"a header ends a run and S2 and S3 carry wider addresses", srec_vec,
       rec('2', 0x123456, "ab") + header + rec('3', 0x12345678, "c") + rec('3', 0x12345679, "d"),
       {{".sec1", 0x123456, 2, 0}, {".sec2", 0x12345678, 2, 34}}, {}, 0},
      {"a record without data still makes a section", srec_vec, rec('1', 0, "a") + rec('1', 0x40, ""),
       {{".sec1", 0, 1, 0}, {".sec2", 0x40, 0, 13}}, {}, 0},
      {"symbol lines end a run and give absolute symbols", srec_vec,
       rec('1', 0, "a") + " main $100\tloop 2A   none\r\n" + rec('1', 1, "b"),
       {{".sec1", 0, 1, 0}, {".sec2", 1, 1, 40}}, {{"main", 0x100}, {"loop", 0x2A}, {"none", 0}}, 0},
      {"names of any length", srec_vec, header + " " + std::string(300, 'n') + " $1\n",
       {}, {{std::string(300, 'n'), 1}}, 0},
      {"the termination record stops reading", srec_vec,
       rec('1', 0, "a") + rec('9', 0x1234, "") + "S1 is not a record\nnot even text\x01",
       {{".sec1", 0, 1, 0}}, {}, 0x1234},
      {"lower-case digits and a 32-bit start", srec_vec, "S1040000ab50\r\n" + rec('7', 0x80001234, ""),
       {{".sec1", 0, 1, 0}}, {}, 0x80001234},
      {"records of changing lengths go on", srec_vec,
       rec('1', 0, ramp(0, 16)) + rec('1', 0x10, ramp(0, 16)) + rec('1', 0x20, ramp(0, 8)) +
           rec('1', 0x28, ramp(0, 252)) + rec('1', 0x124, ramp(0, 16)) + rec('2', 0x134, ramp(0, 16)),
       {{".sec1", 0, 324, 0}}, {}, 0},
      {"a symbol listing in front", symbolsrec_vec,
       "$$ prog\r\n  _start $0\r\n  main $10e\r\n$$ \r\n" + header + rec('1', 0, "ab") + rec('9', 0, ""),
       {{".sec1", 0, 2, 57}}, {{"_start", 0}, {"main", 0x10E}}, 0},
  };
  // The listing case puts its run at 57: 9 for "$$ prog\r\n", 13 for each definition line, 5 for
  // "$$ \r\n" and 17 for the header. The changing-lengths case makes 16+16+8+252+16+16 = 324 bytes
  // in one section, the S2 record included, because only addresses decide.
  for (const auto& c : cases) {
    auto out = scan_text(c.target, c.text);
    ASSERT_TRUE(out.recognised) << c.name << ": " << out.messages;
    mox* h = out.handle.get();
    EXPECT_EQ(out.messages, "") << c.name;
    EXPECT_EQ(section_rows(h), c.sections) << c.name;
    EXPECT_EQ(symbols_of(h), c.symbols) << c.name;
    // The flag follows the definitions found, even on symbolsrec_vec, whose mask allows it.
    EXPECT_EQ((h->flags & MOX_HAS_SYMBOLS) != 0, !c.symbols.empty()) << c.name;
    // Without a termination record, or with S9 at 0, the entry stays 0.
    EXPECT_EQ(h->entry_address, c.entry) << c.name;
  }
}

// A correct "S1040000AB.." ends in 50, since 4 + 0xAB = 0xAF complements to 0x50, and S9030000
// needs FC. Messages name the file t.hex and give the line of the fault.
TEST(SrecScan, DamagedFilesAreRefused) {
  struct {
    const char* name;
    const mox_target& target;
    std::string text;
    mox_error error;
    const char* message;  // empty when none is expected
  } cases[] = {
      {"shorter than 4 bytes", srec_vec, "S1\n", MOX_ERR_FILE_TRUNCATED, ""},
      {"not an S and three digits", srec_vec, "S1G0", MOX_ERR_WRONG_FORMAT, ""},
      {"a listing is not plain srec", srec_vec, "$$ x\n" + header, MOX_ERR_WRONG_FORMAT, ""},
      {"plain srec is not a listing", symbolsrec_vec, header, MOX_ERR_WRONG_FORMAT, ""},
      {"a lower-case s", srec_vec, header + "s1040000AB50\n", MOX_ERR_BAD_VALUE,
       "t.hex:2: unexpected character `s' in S-record file\n"},
      {"a count that is not hex", srec_vec, header + "\nS1Z4", MOX_ERR_BAD_VALUE,
       "t.hex:3: unexpected character `Z' in S-record file\n"},
      {"a count below the minimum", srec_vec, header + "S30400000000\n", MOX_ERR_BAD_VALUE,
       "t.hex:2: byte count 4 too small\n"},
      {"a bad data checksum", srec_vec, header + "S1040000AB00\n", MOX_ERR_BAD_VALUE,
       "t.hex:2: bad checksum in S-record file\n"},
      {"a bad termination checksum", srec_vec, header + "S9030000FF\n", MOX_ERR_BAD_VALUE,
       "t.hex:2: bad checksum in S-record file\n"},
      {"junk after a symbol value", srec_vec, header + " main $12x\n", MOX_ERR_BAD_VALUE,
       "t.hex:2: unexpected character `x' in S-record file\n"},
      {"a vertical tab after a name", srec_vec, header + " main\v$12\n", MOX_ERR_BAD_VALUE,
       "t.hex:2: unexpected character `\\013' in S-record file\n"},
      {"a form feed between definitions", srec_vec, header + " main $12\floop $4\n", MOX_ERR_BAD_VALUE,
       "t.hex:2: unexpected character `\\014' in S-record file\n"},
      {"a form feed that leads a definition", symbolsrec_vec, "$$ prog\n\n \fmain $1\n", MOX_ERR_BAD_VALUE,
       "t.hex:3: unexpected character `\\014' in S-record file\n"},
      {"a record cut short", srec_vec, header + "S10400", MOX_ERR_FILE_TRUNCATED, ""},
      {"a listing line without its end", symbolsrec_vec, "$$ prog", MOX_ERR_FILE_TRUNCATED, ""},
      {"a symbol line without its end", srec_vec, header + " main $12", MOX_ERR_FILE_TRUNCATED, ""},
  };
  for (const auto& c : cases) {
    auto out = scan_text(c.target, c.text);
    EXPECT_FALSE(out.recognised) << c.name;
    EXPECT_EQ(out.error, c.error) << c.name;
    if (*c.message == '\0')
      EXPECT_EQ(out.messages, "") << c.name;
    else
      EXPECT_NE(out.messages.find(c.message), std::string::npos) << c.name << ": " << out.messages;
    // A refused scan releases its private record, so format_data is null again.
    EXPECT_EQ(out.handle->format_data, nullptr) << c.name;
  }
}

// Every position of the read window's end within a record gives the same sections and the same
// checksum verdicts, and a stray digit still counts as 0 in a record that is not checked.
TEST(SrecScan, RecordsAcrossTheEndOfAReadWindow) {
  // Records are laid past this size, so one always straddles the end of the reader's window.
  constexpr std::size_t window = text_window::WINDOW_SIZE;
  // Each S3 line below is 48 characters, so 48 shifts of blank lines after the header move the
  // window's end through every position within a record.
  for (std::size_t shift = 0; shift < 48; ++shift) {
    std::string text = rec('0', 0, "hdr", "\r\n") + std::string(shift, '\n');
    std::size_t records = 0;
    std::size_t crossing_line = 0;
    while (text.size() < window + 100) {
      const std::size_t start = text.size();
      // 16 bytes at consecutive addresses, so all of them form one run.
      text += rec('3', 16 * records, ramp(static_cast<unsigned>(records), 16), "\r\n");
      ++records;
      if (start < window && text.size() >= window) crossing_line = 1 + shift + records;
    }
    const std::string good = text + rec('7', 0x1234, "");
    auto out = scan_text(srec_vec, good);
    ASSERT_TRUE(out.recognised) << shift << ": " << out.messages;
    ASSERT_EQ(section_rows(out.handle.get()).size(), 1u) << shift;
    EXPECT_EQ(out.handle->sections->size, 16 * records) << shift;
    EXPECT_EQ(out.handle->entry_address, 0x1234u) << shift;

    // A stray character in the record across the end, and in one well inside the window.
    const std::size_t first = rec('0', 0, "hdr", "\r\n").size() + shift;
    const std::size_t middle_start = first + 19 * 48;
    for (const auto& [line_start, line] : {std::pair{text.rfind('S', window - 1), crossing_line},
                                           std::pair{middle_start, 1 + shift + 20}}) {
      ASSERT_EQ(good[line_start], 'S');
      std::string stray = good;
      // Offset 12 is the first data digit after 'S', type, count and 8 address digits; shift % 32
      // moves over the 32 data digits.
      std::size_t at = line_start + 12 + shift % 32;
      while (stray[at] == '0') ++at;  // a stray counts as 0, so it must stand for something else
      // 'g' is not a hex digit, so it changes the sum and that line's checksum fails.
      stray[at] = 'g';
      out = scan_text(srec_vec, stray);
      EXPECT_FALSE(out.recognised) << shift;
      EXPECT_NE(out.messages.find("t.hex:" + std::to_string(line) + ": bad checksum in S-record file"),
                std::string::npos)
          << shift << ": " << out.messages;
    }
    // A gap in the addresses inside the window starts a new section there.
    std::string gap = rec('0', 0, "hdr", "\r\n") + std::string(shift, '\n');
    // From index 19 on, addresses jump by 0x8000, so the second section begins at middle_start.
    for (std::size_t i = 0; i < records; ++i)
      gap += rec('3', 16 * i + (i >= 19 ? 0x8000 : 0), ramp(static_cast<unsigned>(i), 16), "\r\n");
    out = scan_text(srec_vec, gap + rec('7', 0x1234, ""));
    ASSERT_TRUE(out.recognised) << shift << ": " << out.messages;
    EXPECT_EQ(section_rows(out.handle.get()),
              (std::vector<section_row>{{".sec1", 0, 16 * 19, static_cast<mox_file_ptr>(first)},
                                        {".sec2", 0x8000 + 16 * 19, 16 * (records - 19),
                                         static_cast<mox_file_ptr>(middle_start)}}))
        << shift;
  }
}

// The runs are 0x100 with 16 + 3 bytes across a blank line; "Z" at 0x113, which starts a new
// section after the S5 record though it is contiguous; and 0x200 to 0x203, kept as one section
// across the S4 record.
TEST(SrecContents, DecodedFromTheRecordsOfTheRun) {
  const std::string text = header + rec('1', 0x100, ramp(0x30, 16)) + "\r\n" + rec('1', 0x110, ramp(0x40, 3)) +
                           rec('5', 0, "") + rec('1', 0x113, "Z") + rec('1', 0x200, "ab") + "S4030000FC\n" +
                           rec('1', 0x202, "cd") + rec('9', 0, "");
  auto out = scan_text(srec_vec, text);
  ASSERT_TRUE(out.recognised) << out.messages;
  mox* h = out.handle.get();
  ASSERT_EQ(h->section_count, 3u);
  mox_section* first = h->sections;
  EXPECT_EQ(first->format_data, nullptr) << "nothing is decoded while scanning";
  EXPECT_EQ(section_text(h, first), ramp(0x30, 16) + ramp(0x40, 3));
  EXPECT_EQ(section_text(h, first->next), "Z");
  mox_section* third = first->next->next;
  EXPECT_EQ(third->size, 4u);
  char bytes[4];
  // The decoder ends the run at the S4 record after 2 of its 4 bytes, so the read fails.
  EXPECT_FALSE(mox_section_read(h, third, bytes, 0, 4)) << "the reader stops short at the S4 record";
  // Four bytes from offset 17 run past the first section's 19 bytes.
  EXPECT_FALSE(srec_vec.read_section_contents(h, first, bytes, 17, 4));
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
}

// .b's two bytes at 0xFFFF end at 0x10000, so .a's record becomes S2 too. .hi's byte at 0x1000000
// passes 0xFFFFFF and gives S3 and S7, and the records come out in address order. .bss lacks the
// loaded flag, so only the header and S9 remain.
TEST(SrecWriter, RecordTypeFollowsTheHighestAddress) {
  struct {
    const char* name;
    std::vector<output_section> sections;
    mox_vma entry;
    std::vector<std::string> records;
  } cases[] = {
      {"S1 and S9", {{".text", 0x10, ramp(0, 20)}}, 0x10,
       {rec('1', 0x10, ramp(0, 16), "\r\n"), rec('1', 0x20, ramp(16, 4), "\r\n"), rec('9', 0x10, "", "\r\n")}},
      {"S2 and S8 once the last byte passes 0xFFFF", {{".a", 0x100, "a"}, {".b", 0xFFFF, "bc"}}, 0,
       {rec('2', 0x100, "a", "\r\n"), rec('2', 0xFFFF, "bc", "\r\n"), rec('8', 0, "", "\r\n")}},
      {"S3 and S7 past 0xFFFFFF, in address order", {{".hi", 0x1000000, "h"}, {".lo", 0, "l"}}, 0x1000000,
       {rec('3', 0, "l", "\r\n"), rec('3', 0x1000000, "h", "\r\n"), rec('7', 0x1000000, "", "\r\n")}},
      {"unloaded sections are left out", {{".bss", 0x20000, "z", MOX_SEC_ALLOCATED | MOX_SEC_HAS_CONTENTS}}, 0,
       {rec('9', 0, "", "\r\n")}},
  };
  for (const auto& c : cases) {
    scratch_file file;
    ASSERT_TRUE(write_sections(file.path(), "srec", c.sections, c.entry)) << c.name;
    // The S0 header holds the first 40 characters of the path.
    std::string expected = rec('0', 0, std::string(file.path()).substr(0, 40), "\r\n");
    for (const auto& r : c.records) expected += r;
    EXPECT_EQ(file_text(file.path()), expected) << c.name;
  }
}

TEST(SrecWriter, SymbolListingAndRecordLength) {
  scratch_file file;
  mox* h = mox_open_write(file.path(), "symbolsrec");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(mox_set_format(h, MOX_FORMAT_OBJECT));
  // Four data bytes per record, so "abcdef" becomes "abcd" at 0x100 and "ef" at 0x104.
  ASSERT_TRUE(srec_set_output_options(h, 4, false));
  mox_section* text = mox_section_create(h, ".text", MOX_SEC_ALLOCATED | MOX_SEC_LOADED | MOX_SEC_HAS_CONTENTS);
  ASSERT_NE(text, nullptr);
  text->lma = 0x100;
  text->size = 6;
  text->link_output_section = text;
  // Only main is listed: debug is a debugging symbol and loose has no section.
  mox_symbol symbols[3] = {{h, "main", 0x10, MOX_SYM_GLOBAL, text, {}},
                           {h, "debug", 0, MOX_SYM_DEBUGGING, text, {}},
                           {h, "loose", 0, MOX_SYM_GLOBAL, nullptr, {}}};
  mox_symbol* table[4] = {&symbols[0], &symbols[1], &symbols[2], nullptr};
  h->output_symbols = table;
  h->symbol_count = 3;
  ASSERT_TRUE(mox_section_write(h, text, "abcdef", 0, 6));
  ASSERT_TRUE(mox_close(h));
  // main's 0x10 plus .text's lma 0x100 is listed as $110.
  const std::string expected = "$$ "s + file.path() + "\r\n  main $110\r\n$$ \r\n" +
                               rec('0', 0, std::string(file.path()).substr(0, 40), "\r\n") +
                               rec('1', 0x100, "abcd", "\r\n") + rec('1', 0x104, "ef", "\r\n") + rec('9', 0, "", "\r\n");
  EXPECT_EQ(file_text(file.path()), expected);

  // No target is named, so recognition must pick symbolsrec by its "$$", and the contents come
  // back decoded from the two records.
  handle_ptr back(mox_open_read(file.path(), nullptr));
  ASSERT_TRUE(mox_recognise(back.get(), MOX_FORMAT_OBJECT));
  EXPECT_STREQ(back->target->name, "symbolsrec");
  EXPECT_EQ(symbols_of(back.get()), (std::vector<symbol_row>{{"main", 0x110}}));
  ASSERT_EQ(back->section_count, 1u);
  EXPECT_EQ(section_text(back.get(), back->sections), "abcdef");
}

}  // namespace
}  // namespace libmox
