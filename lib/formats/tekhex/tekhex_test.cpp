// Tests of the Tekhex target: the memory image, sections and symbols from symbol records,
// contents at any offset, and the writer read back.
#include "lib/formats/tekhex/tekhex.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "lib/core/recognise.h"
#include "lib/formats/text/text_test_util.h"

namespace libmox {
namespace {

using namespace std::string_literals;
using testing::file_text;
using testing::handle_ptr;
using testing::output_section;
using testing::scan_text;
using testing::scratch_file;
using testing::section_text;
using testing::write_sections;

// Upper-case hex digits indexed by a nibble value; every record, number and length this file
// builds is spelled with them.
constexpr char digits[] = "0123456789ABCDEF";

// The weight a character adds to a Tekhex checksum: '0'-'9' give 0-9, 'A'-'Z' give 10-35, '$' '%'
// '.' '_' give 36-39 and 'a'-'z' give 40-65. Any other character adds nothing. For example, 'B'
// weighs 11 and 'b' weighs 41.
unsigned checksum_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A' + 10);
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 40);
  if (c == '$') return 36;
  if (c == '%') return 37;
  if (c == '.') return 38;
  if (c == '_') return 39;
  return 0;
}

// '%', the length of everything after it, the type, the checksum over length, type and body.
std::string tek(char type, const std::string& body) {
  // The length counts the two length digits, the type and the two checksum digits (5) plus the
  // body. A 10-character body therefore gives 15, written "0F". Only the low 8 bits are written.
  const std::size_t length = body.size() + 5;
  std::string text = {digits[(length >> 4) & 0xF], digits[length & 0xF], type};
  unsigned sum = 0;
  // The sum runs over the length digits, the type and the body, so neither the '%' nor the
  // checksum's own digits are in it.
  for (char c : text + body) sum += checksum_value(c);
  // Only the low byte of the sum is written, as two digits between the type and the body.
  return "%" + text + digits[(sum >> 4) & 0xF] + digits[sum & 0xF] + body + "\n";
}

// A Tekhex number: one digit giving how many hex digits follow, then the digits with the most
// significant first. For example, 0x1000 gives "41000".
std::string value(std::uint64_t v) {
  std::string hex;
  // The do-while writes one digit even for zero, so zero becomes "10".
  do {
    hex.insert(hex.begin(), digits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  // The count is masked to one digit, so a 16-digit number starts with "0".
  return std::string(1, digits[hex.size() & 0xF]) + hex;
}

// A name as a length digit followed by its characters, so ".text" gives "5.text". A 16-character
// name gets length digit "0", as the writer test expects.
std::string name(const std::string& n) {
  return std::string(1, digits[n.size() & 0xF]) + n;
}

// Each byte becomes two digits with the high nibble first, so "\x01\xAB" gives "01AB".
std::string hex_pairs(const std::string& bytes) {
  std::string text;
  for (unsigned char c : bytes) text += {digits[c >> 4], digits[c & 0xF]};
  return text;
}

// A type '6' record: the load address as a Tekhex number, then the data bytes as digit pairs.
std::string data_record(std::uint64_t address, const std::string& bytes) {
  return tek('6', value(address) + hex_pairs(bytes));
}

// A type '3' symbol record whose one item, '1', gives a section's start and end address.
std::string range(const std::string& section, std::uint64_t start, std::uint64_t end) {
  return tek('3', name(section) + "1" + value(start) + value(end));
}

// A comparable copy of what the reader set on a section; the defaulted == lets EXPECT_EQ compare
// whole lists, and operator<< prints them on failure.
struct section_fact {
  std::string name;
  mox_vma vma;
  mox_size_type size;
  mox_section_flags flags;
  bool operator==(const section_fact&) const = default;
};
std::ostream& operator<<(std::ostream& out, const section_fact& f) {
  return out << f.name << " vma " << f.vma << " size " << f.size << " flags " << f.flags;
}

// A comparable copy of a read symbol; `section` is the section's name with the suffixes added by
// symbols_of.
struct symbol_fact {
  std::string name;
  mox_vma value;
  mox_symbol_flags flags;
  std::string section;
  bool operator==(const symbol_fact&) const = default;
};
std::ostream& operator<<(std::ostream& out, const symbol_fact& f) {
  return out << f.name << "=" << f.value << " flags " << f.flags << " in " << f.section;
}

// Facts in the handle's list order, which the expectations follow.
std::vector<section_fact> sections_of(mox* h) {
  std::vector<section_fact> facts;
  for (mox_section* s = h->sections; s != nullptr; s = s->next) facts.push_back({s->name, s->vma, s->size, s->flags});
  return facts;
}

// Symbols of a section are told apart by its flags when two sections share a name.
std::vector<symbol_fact> symbols_of(mox* h) {
  // The bound is in bytes; dividing by the pointer size gives the number of slots, the terminating
  // null included.
  std::vector<mox_symbol*> table(static_cast<std::size_t>(h->target->symbol_table_bound(h)) / sizeof(mox_symbol*));
  const std::int64_t count = h->target->read_symbol_table(h, table.data());
  std::vector<symbol_fact> facts;
  for (std::int64_t i = 0; i < count; ++i) {
    // The section name alone cannot tell the data section from its code alternate when they share
    // a name, so the code and data flags are added as suffixes.
    const mox_section* s = table[i]->section;
    std::string where = s->name;
    if ((s->flags & MOX_SEC_CODE) != 0) where += "/code";
    if ((s->flags & MOX_SEC_DATA) != 0) where += "/data";
    facts.push_back({table[i]->name, table[i]->value, table[i]->flags, where});
  }
  // The table must end with a null right after the `count` symbols.
  EXPECT_EQ(table[count], nullptr);
  return facts;
}

// The flags the reader gives every section it makes from a range item.
constexpr mox_section_flags LOADED = MOX_SEC_ALLOCATED | MOX_SEC_LOADED | MOX_SEC_HAS_CONTENTS;

TEST(TekhexScan, SectionsAndSymbolsFromSymbolRecords) {
  // Each case is a label for messages, the file text, the sections in list order and the symbols
  // in table order. Symbol values are expected relative to their section's start: main at 0x1004
  // in .text at 0x1000 gives 4. A size is end minus start: 0x1008 - 0x1000 gives 8, and an end
  // below the start gives 0. In the cases, item 3 symbols land in code and item 4 symbols in data;
  // items 2 and 3 make globals, items 6 and 7 make locals.
  struct {
    const char* name;
    std::string text;
    std::vector<section_fact> sections;
    std::vector<symbol_fact> symbols;
  } cases[] = {
      {"a range and a code symbol",
       data_record(0x1000, "\x01\x02\x03\x04"s) + tek('3', name(".text") + "1" + value(0x1000) + value(0x1008) + "3" +
                                                      name("main") + value(0x1004)),
       {{".text", 0x1000, 8, LOADED | MOX_SEC_CODE}}, {{"main", 4, MOX_SYM_GLOBAL, ".text/code"}}},
      {"a range ending below its start", range(".x", 0x2000, 0x1000), {{".x", 0x2000, 0, LOADED}}, {}},
      {"records for *ABS* change no section; their symbols are absolute",
       tek('3', name("*ABS*") + "1" + value(0x10) + value(0x20) + "2" + name("abs") + value(5) + "6" + name("loc") +
                    value(6)),
       {}, {{"abs", 5, MOX_SYM_GLOBAL, "*ABS*"}, {"loc", 6, MOX_SYM_LOCAL, "*ABS*"}}},
      {"two records for one section update it", range(".d", 0x100, 0x110) + range(".d", 0x200, 0x204),
       {{".d", 0x200, 4, LOADED}}, {}},
      {"a code symbol in a data section goes to an alternate section",
       range(".d", 0x100, 0x110) + tek('3', name(".d") + "4" + name("var") + value(0x104) + "3" + name("fn") +
                                                 value(0x108) + "7" + name("lfn") + value(0x10C)),
       {{".d", 0x100, 16, LOADED | MOX_SEC_DATA}, {".d", 0, 0, LOADED | MOX_SEC_CODE}},
       {{"var", 4, MOX_SYM_GLOBAL, ".d/data"}, {"fn", 8, MOX_SYM_GLOBAL, ".d/code"},
        {"lfn", 0xC, MOX_SYM_LOCAL, ".d/code"}}},
      {"checksums are not checked and other record types are skipped",
       "%123005.text1210220\n%0781010\n" + range(".b", 1, 2), {{".text", 0x10, 0x10, LOADED}, {".b", 1, 1, LOADED}},
       {}},
      {"a length that is not hex ends the file", range(".a", 0, 1) + "%ZZ\n" + range(".b", 1, 2),
       {{".a", 0, 1, LOADED}}, {}},
  };
  // A later range for the same name replaces the section's start and size (.d ends at 0x200, size
  // 4). A code symbol in a data section goes to a second section of that name with address and
  // size 0. That symbol is still measured from the first section's start: fn at 0x108 gives 8.
  for (const auto& c : cases) {
    auto out = scan_text(tekhex_vec, c.text);
    // ASSERT rather than EXPECT, since a refused scan leaves no sections or symbols to inspect.
    ASSERT_TRUE(out.recognised) << c.name;
    EXPECT_EQ(sections_of(out.handle.get()), c.sections) << c.name;
    EXPECT_EQ(symbols_of(out.handle.get()), c.symbols) << c.name;
    // The handle claims symbols exactly when the case expects at least one.
    EXPECT_EQ((out.handle->flags & MOX_HAS_SYMBOLS) != 0, !c.symbols.empty()) << c.name;
  }
}

TEST(TekhexScan, MalformedFilesAreRefused) {
  struct {
    const char* name;
    std::string text;
    // The expected error: MOX_ERR_NONE where the text is simply not taken as Tekhex, and
    // MOX_ERR_FILE_TRUNCATED where the input ends before a record does.
    mox_error error;
  } cases[] = {
      {"not a Tekhex file: no error of its own", "S1040000AB50\n", MOX_ERR_NONE},
      {"shorter than 4 bytes", "%0E", MOX_ERR_FILE_TRUNCATED},
      {"a record length below 5", range(".a", 0, 1) + "%04300\n", MOX_ERR_NONE},
      {"an unknown item in a symbol record", tek('3', name(".a") + "5" + name("x") + value(1)), MOX_ERR_NONE},
      {"a value whose digits run past the record", tek('3', name(".a") + "1" + "8123"), MOX_ERR_NONE},
      {"a size with bit 31 set", range(".a", 0, 0x80000000u), MOX_ERR_NONE},
      {"a body cut short", "%1E6001000", MOX_ERR_FILE_TRUNCATED},
  };
  for (const auto& c : cases) {
    auto out = scan_text(tekhex_vec, c.text);
    EXPECT_FALSE(out.recognised) << c.name;
    EXPECT_EQ(out.error, c.error) << c.name;
    // A refused scan must leave no format data on the handle.
    EXPECT_EQ(out.handle->format_data, nullptr) << c.name;
  }
}

TEST(TekhexContents, TheImageAtTheSectionAddressPlusTheOffset) {
  // The four data bytes cover 0x1FFE-0x2001, across 0x2000. .t covers 0x1FFC-0x2004, 8 bytes, so
  // two unwritten bytes come on each side. The second record stores three zero bytes for .z.
  const std::string text = data_record(0x1FFE, "\x11\x22\x33\x44"s) + data_record(0x3000, "\0\0\0"s) +
                           range(".t", 0x1FFC, 0x2004) + range(".z", 0x3000, 0x3003);
  auto out = scan_text(tekhex_vec, text);
  ASSERT_TRUE(out.recognised);
  mox* h = out.handle.get();
  mox_section* t = h->sections;
  EXPECT_EQ(section_text(h, t), "\0\0\x11\x22\x33\x44\0\0"s) << "bytes on both sides of a chunk boundary";
  EXPECT_EQ(section_text(h, t->next), "\0\0\0"s) << "zero bytes make no chunk but read as zero";
  std::array<char, 3> piece{};
  // Offset 3 of .t is address 0x1FFF, so the three bytes from there are 0x22, 0x33 and 0x44.
  ASSERT_TRUE(mox_section_read(h, t, piece.data(), 3, 3));
  EXPECT_EQ(std::string(piece.data(), 3), "\x22\x33\x44"s) << "a read at an offset starts there";
  // Offset 7 plus 3 bytes runs past the 8-byte section, so the read is refused with
  // MOX_ERR_INVALID_OPERATION.
  EXPECT_FALSE(tekhex_vec.read_section_contents(h, t, piece.data(), 7, 3));
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
}

// Data spread thinly over the address space, in rising, falling and mixed order, and spans of one
// chunk stored out of order: every byte reads back where it was put.
TEST(TekhexContents, SpreadDataReadsBack) {
  std::string text;
  std::vector<std::uint64_t> addresses;
  // 300 records 64 KiB apart, in rising order, each at 0x40 into its 64 KiB block.
  for (std::uint64_t i = 0; i < 300; ++i) addresses.push_back(0x10000 * i + 0x40);
  // 300 more in falling order, each 20 bytes from 0x1FF0 and so crossing a 0x2000 boundary.
  for (std::uint64_t i = 600; i > 300; --i) addresses.push_back(0x10000 * i + 0x1FF0);
  // 64 slots of 0x80 bytes taken in the order i*37 mod 64. Since 37 and 64 share no factor, each
  // slot is used once, out of order.
  for (std::uint64_t i = 0; i < 64; ++i) addresses.push_back(0x7000000 + ((i * 37) % 64) * 0x80);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // Tags run from 1 to 250 and are never zero, so a byte that reads back from the wrong place or
    // from nothing shows up.
    const auto tag = static_cast<char>(1 + i % 250);
    text += data_record(addresses[i], std::string(20, tag));
  }
  // Each section covers 2 bytes below and 2 above its record: 24 bytes, of which the outer four
  // read as zero.
  for (std::size_t i = 0; i < addresses.size(); ++i) text += range(".s" + std::to_string(i), addresses[i] - 2, addresses[i] + 22);
  auto out = scan_text(tekhex_vec, text);
  ASSERT_TRUE(out.recognised);
  mox* h = out.handle.get();
  std::size_t i = 0;
  // The sections come back in the order of their range records, so the i-th section pairs with the
  // i-th address and its tag.
  for (mox_section* s = h->sections; s != nullptr; s = s->next, ++i) {
    ASSERT_LT(i, addresses.size());
    const auto tag = static_cast<char>(1 + i % 250);
    EXPECT_EQ(section_text(h, s), "\0\0"s + std::string(20, tag) + "\0\0"s) << s->name;
  }
  // As many sections as records, no more and no fewer.
  EXPECT_EQ(i, addresses.size());
}

TEST(TekhexWriter, ImageSectionsSymbolsAndTheEndRecord) {
  scratch_file file;
  mox* h = mox_open_write(file.path(), "tekhex");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(mox_set_format(h, MOX_FORMAT_OBJECT));
  mox_section* text = mox_section_create(h, ".text", LOADED | MOX_SEC_CODE);
  ASSERT_NE(text, nullptr);
  // `size` is set by hand; the two writes below fill all 4 bytes.
  text->vma = text->lma = 0x1000;
  text->size = 4;
  // Symbol values are relative to their section: main at 2 is written as 0x1002. The 25-character
  // name is cut to its first 16 characters, and "value" goes out under *ABS* unchanged.
  mox_symbol symbols[3] = {{h, "main", 2, MOX_SYM_GLOBAL, text, {}},
                           {h, "a_rather_long_symbol_name", 0, MOX_SYM_LOCAL, text, {}},
                           {h, "value", 0x40, MOX_SYM_GLOBAL, &mox_abs_section, {}}};
  // The table ends with a null, and the count is set on the handle directly.
  mox_symbol* table[4] = {&symbols[0], &symbols[1], &symbols[2], nullptr};
  h->output_symbols = table;
  h->symbol_count = 3;
  // Two writes at offsets 0 and 2 come out as one data record.
  ASSERT_TRUE(mox_section_write(h, text, "\x01\0"s.data(), 0, 2));
  ASSERT_TRUE(mox_section_write(h, text, "\x03\x04"s.data(), 2, 2));
  ASSERT_TRUE(mox_close(h));
  // The expected file: one data record carrying the 4 written bytes followed by 28 zero bytes, the
  // range of .text (0x1000-0x1004), one symbol record per symbol in table order, then the end
  // record.
  const std::string expected = data_record(0x1000, "\x01\0\x03\x04"s + std::string(28, '\0')) +
                               range(".text", 0x1000, 0x1004) +
                               tek('3', name(".text") + "3" + name("main") + value(0x1002)) +
                               tek('3', name(".text") + "7" + "0a_rather_long_sy" + value(0x1000)) +
                               tek('3', name("*ABS*") + "2" + name("value") + value(0x40)) + "%0781010\n";
  EXPECT_EQ(file_text(file.path()), expected);
}

// The format has no record for undefined or common symbols: they are left out, the rest written.
TEST(TekhexWriter, UndefinedAndCommonSymbolsAreLeftOut) {
  scratch_file file;
  mox* h = mox_open_write(file.path(), "tekhex");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(mox_set_format(h, MOX_FORMAT_OBJECT));
  mox_section* text = mox_section_create(h, ".text", LOADED | MOX_SEC_CODE);
  ASSERT_NE(text, nullptr);
  text->vma = text->lma = 0x100;
  text->size = 2;
  mox_symbol symbols[3] = {{h, "extern", 0, MOX_SYM_NO_FLAGS, &mox_und_section, {}},
                           {h, "shared", 4, MOX_SYM_GLOBAL, &mox_com_section, {}},
                           {h, "main", 0, MOX_SYM_GLOBAL, text, {}}};
  // This table has no terminating null; mox_set_output_symbols takes the count instead.
  mox_symbol* table[3] = {&symbols[0], &symbols[1], &symbols[2]};
  ASSERT_TRUE(mox_set_output_symbols(h, table, 3));
  ASSERT_TRUE(mox_section_write(h, text, "ab", 0, 2));
  ASSERT_TRUE(mox_close(h));
  // A null target lets recognition find the format of the written file by itself.
  handle_ptr back(mox_open_read(file.path(), nullptr));
  ASSERT_TRUE(mox_recognise(back.get(), MOX_FORMAT_OBJECT));
  std::vector<mox_symbol*> read(static_cast<std::size_t>(mox_symbol_table_bound(back.get())) / sizeof(mox_symbol*));
  const std::int64_t count = mox_read_symbol_table(back.get(), read.data());
  std::vector<std::string> names;
  for (std::int64_t i = 0; i < count; ++i) names.emplace_back(read[static_cast<std::size_t>(i)]->name);
  // Of the three symbols only the one in a real section is read back.
  EXPECT_EQ(names, std::vector<std::string>{"main"});
}

}  // namespace
}  // namespace libmox
