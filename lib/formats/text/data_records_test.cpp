// The fast pass over data records decides nothing: Intel HEX and S-record files read with it and
// without it give the same sections, start address, symbols, messages and outcome.
#include "lib/formats/text/data_records.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/formats/ihex/ihex.h"
#include "lib/formats/srec/srec.h"
#include "lib/formats/text/text_test_util.h"

namespace libmox {
namespace {

using namespace std::string_literals;
using testing::ihex_record;
using testing::ramp;
using testing::scan_text;
using testing::srec_record;

// Also holds lma and file position, which a reading must leave the same with or without the fast
// pass.
struct section_facts {
  std::string name;
  mox_vma vma;
  mox_vma lma;
  mox_size_type size;
  mox_file_ptr file_pos;
  mox_section_flags flags;
  bool operator==(const section_facts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const section_facts& s) {
  return out << s.name << " vma " << s.vma << " lma " << s.lma << " size " << s.size << " at " << s.file_pos
             << " flags " << s.flags;
}

// Everything a reading leaves that a report or a later call could see.
struct reading {
  // Each member is something a caller could observe after a scan: its outcome, the error, the
  // messages logged, the sections, the start address and the symbol count.
  bool recognised;
  mox_error error;
  std::string messages;
  std::vector<section_facts> sections;
  mox_vma entry;
  std::uint32_t symbols;
  bool operator==(const reading&) const = default;
};

// Scans the text with one target and gathers all of a reading; without a handle only the outcome,
// error and messages are filled in.
reading read_with(const mox_target& target, const std::string& text) {
  testing::scan_outcome out = scan_text(target, text);
  // The entry and the symbol count stay 0 when there is no handle.
  reading r{out.recognised, out.error, out.messages, {}, 0, 0};
  if (out.handle == nullptr) return r;
  for (const mox_section* s = out.handle->sections; s != nullptr; s = s->next)
    r.sections.push_back({s->name, s->vma, s->lma, s->size, s->file_pos, s->flags});
  r.entry = out.handle->entry_address;
  r.symbols = out.handle->symbol_count;
  return r;
}

// Reads the text with the fast and the careful target and requires the same; returns the reading.
reading expect_same_reading(const mox_target& fast, const mox_target& careful, const std::string& text,
                            const std::string& what) {
  const reading quick = read_with(fast, text);
  const reading slow = read_with(careful, text);
  EXPECT_EQ(quick.recognised, slow.recognised) << what;
  EXPECT_EQ(quick.error, slow.error) << what;
  EXPECT_EQ(quick.messages, slow.messages) << what;
  EXPECT_EQ(quick.entry, slow.entry) << what;
  EXPECT_EQ(quick.symbols, slow.symbols) << what;
  // The section counts are compared on their own, and then pairs up to the shorter list, so a
  // missing section still shows which of the others differ.
  EXPECT_EQ(quick.sections.size(), slow.sections.size()) << what;
  for (std::size_t i = 0; i < quick.sections.size() && i < slow.sections.size(); ++i)
    EXPECT_EQ(quick.sections[i], slow.sections[i]) << what << ", section " << i;
  // The careful reading is returned as the reference for later checks.
  return slow;
}

// Records of 16 bytes at rising addresses, enough of them to cross the read window twice.
std::string ihex_run(unsigned records, const char* end = "\r\n", unsigned from = 0) {
  std::string text;
  // Type 0 records at from + 16*i with the address kept to 16 bits, so a long run wraps at 64 KiB.
  for (unsigned i = 0; i < records; ++i) text += ihex_record(0, (from + 16 * i) & 0xFFFF, ramp(i, 16), end);
  return text;
}

std::string srec_run(char type, unsigned records, const char* end = "\r\n", std::uint64_t from = 0) {
  std::string text;
  // The address is not masked: the S-record type chosen decides how many address bytes are
  // written.
  for (unsigned i = 0; i < records; ++i) text += srec_record(type, from + 16 * i, ramp(i, 16), end);
  return text;
}

// The Intel HEX end record, type 01.
const std::string ihex_end = ":00000001FF\r\n";
// More records than fit one 64 KiB window: 45 characters a record with CR LF.
constexpr unsigned long_run = 3500;

// Takes the text by value and returns the copy with one byte replaced.
std::string with_byte(std::string text, std::size_t at, char c) {
  text[at] = c;
  return text;
}

TEST(DataRecords, IntelHexReadsTheSameWithAndWithoutTheFastPass) {
  const std::string run = ihex_run(long_run);
  // Damage at window - 2 and window + 1 falls just before and just after the first refill of the
  // read window.
  const std::size_t window = text_window::WINDOW_SIZE;
  struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"a long run with CR LF", run + ihex_end},
      {"a long run with LF", ihex_run(long_run, "\n") + ihex_end},
      {"no end record", run},
      {"the last record cut short", run.substr(0, run.size() - 7)},
      {"cut in the middle of a record at the window's end", run.substr(0, window + 5)},
      {"a stray character just before the window's end", with_byte(run, window - 2, 'G')},
      {"a stray character just after the window's end", with_byte(run, window + 1, 'G')},
      {"a stray character in a length", with_byte(run, 45 * 100 + 2, 'x')},
      {"a bad checksum", with_byte(run, 45 * 200 + 41, run[45 * 200 + 41] == '0' ? '1' : '0')},
      {"a space at a line's end", with_byte(run, 45 * 300 + 43, ' ')},
      {"lower-case digits", ihex_record(0, 0, ramp(0, 16)) + ":10001000101112131415161718191a1b1c1d1e1f68\n" +
                                ihex_record(0, 0x20, ramp(32, 16)) + ihex_end},
      {"records of changing lengths",
       [] {
         // Lengths 0 to 255, each record starting where the last one ended (modulo 64 KiB), so the
         // record shape changes at every record while the run continues.
         std::string text;
         unsigned address = 0;
         for (unsigned length = 0; length < 256; ++length) {
           text += ihex_record(0, address, ramp(length, length));
           address = (address + length) & 0xFFFF;
         }
         return text;
       }()},
      {"a gap every hundred records",
       [] {
         std::string text;
         // Every hundredth record skips 16 bytes, so the address stops following on from the one
         // before.
         for (unsigned i = 0; i < long_run; ++i) text += ihex_record(0, (16 * i + 16 * (i / 100)) & 0xFFFF, ramp(i, 16));
         return text;
       }()},
      {"an empty record elsewhere in the run", ihex_run(50) + ihex_record(0, 0x9000, "") + ihex_run(50, "\r\n", 800)},
      {"a linear base every 64 KiB", ihex_run(4096) + ihex_record(4, 0, "\x00\x01"s) + ihex_run(4096)},
      {"a segment base in the run", ihex_run(10) + ihex_record(2, 0, "\x00\x00"s) + ihex_run(10, "\r\n", 160)},
      {"a start address in the run", ihex_run(10) + ihex_record(5, 0, "\x00\x00\x01\x00"s) + ihex_run(10, "\r\n", 160)},
      {"an unknown type after a run", ihex_run(10) + ihex_record(6, 0xA0, ramp(0, 16))},
      {"the same lead but another type", ihex_run(10) + ihex_record(3, 0xA0, ramp(0, 16))},
      {"addresses that wrap at 64 KiB", ihex_run(4200, "\r\n", 0xF000)},
      {"garbage after the end record", ihex_run(10) + ihex_end + "garbage"},
      {"a blank line in the run", ihex_run(10) + "\r\n" + ihex_run(10, "\r\n", 160)},
  };
  // Every case only needs to agree between the two targets; the readings themselves are dropped.
  for (const auto& c : cases) (void)expect_same_reading(ihex_vec, ihex_careful_vec, c.text, c.name);
  // The long run is one section, and the damaged copies say what the careful path says.
  const reading whole = expect_same_reading(ihex_vec, ihex_careful_vec, run + ihex_end, "once more");
  ASSERT_EQ(whole.sections.size(), 1u);
  EXPECT_EQ(whole.sections[0].size, 16u * long_run);
  // A stray 'G' past the window's end makes the fast target refuse the file too, not merely agree
  // with the careful one.
  EXPECT_FALSE(read_with(ihex_vec, with_byte(run, window + 1, 'G')).recognised);
}

TEST(DataRecords, SRecordsReadTheSameWithAndWithoutTheFastPass) {
  // An S1 record is 44 characters with CR LF: 'S', the type, 2 count and 4 address digits, 32 data
  // digits and 2 checksum digits. That is why the damage below sits at multiples of 44.
  const std::string run = srec_run('1', long_run);
  const std::size_t window = text_window::WINDOW_SIZE;
  struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"S1 records", run + srec_record('9', 0, "")},
      {"S2 records with LF", srec_run('2', long_run, "\n", 0x10000) + srec_record('8', 0x10000, "")},
      {"S3 records", srec_run('3', long_run, "\r\n", 0x100000) + srec_record('7', 0x100000, "")},
      {"a header and a count record", srec_record('0', 0, "name") + srec_run('1', 100) + srec_record('5', 0, "\x00\x64"s) +
                                          srec_run('1', 100, "\r\n", 1600)},
      {"the type changes, the addresses go on", srec_run('1', 100) + srec_run('2', 100, "\r\n", 1600) +
                                                     srec_run('3', 100, "\r\n", 3200)},
      {"no termination record", run},
      {"cut in the middle of a record at the window's end", run.substr(0, window + 5)},
      {"a stray character just before the window's end", with_byte(run, window - 2, 'G')},
      {"a stray character in a count", with_byte(run, 44 * 100 + 3, 'x')},
      {"a bad checksum", with_byte(run, 44 * 200 + 40, run[44 * 200 + 40] == '0' ? '1' : '0')},
      {"a count too small for the type", srec_run('1', 10) + "S1020000FD\r\n" + srec_run('1', 10, "\r\n", 160)},
      {"records of changing lengths",
       [] {
         std::string text;
         std::uint64_t address = 0;
         for (unsigned length = 0; length < 250; ++length) {
           // S3 records take 32-bit addresses, so the address is not masked while it grows by each
           // record's length.
           text += srec_record('3', address, ramp(length, length));
           address += length;
         }
         return text;
       }()},
      {"a gap every hundred records",
       [] {
         std::string text;
         // The same 16-byte gap every hundred records as in the Intel HEX case, with S1 addresses
         // masked to 16 bits.
         for (unsigned i = 0; i < long_run; ++i) text += srec_record('1', (16 * i + 16 * (i / 100)) & 0xFFFF, ramp(i, 16));
         return text;
       }()},
      {"a symbol listing first", "$$ prog\r\n  main $100\r\n  loop $120\r\n$$ \r\n" + srec_run('1', 200)},
      {"an unknown type in the run", srec_run('1', 10) + "S4030000FC\r\n" + srec_run('1', 10, "\r\n", 160)},
  };
  // Each text is read by the plain S-record pair and by the listing pair, with a suffix on the
  // label to tell them apart.
  for (const auto& c : cases) {
    (void)expect_same_reading(srec_vec, srec_careful_vec, c.text, c.name);
    (void)expect_same_reading(symbolsrec_vec, symbolsrec_careful_vec, c.text, c.name + " (listing target)"s);
  }
  const reading whole = expect_same_reading(srec_vec, srec_careful_vec, run, "once more");
  ASSERT_EQ(whole.sections.size(), 1u);
  EXPECT_EQ(whole.sections[0].size, 16u * long_run);
}

// Bytes changed at random, near the window's end and anywhere, some copies cut short: whatever
// the damage, both ways agree.
TEST(DataRecords, DamagedFilesReadTheSameWithAndWithoutTheFastPass) {
  const std::string ihex = ihex_run(long_run) + ihex_end;
  // S2 records with LF starting at 0x10000, ended by an S8 record.
  const std::string srec = srec_run('2', long_run, "\n", 0x10000) + srec_record('8', 0, "");
  // Replacements cover digits in both cases, a non-hex letter, both record marks, line ends, a
  // space, a NUL and a byte above 0x7F.
  const char replacements[] = {'0', '9', 'a', 'F', 'G', ':', 'S', '\r', '\n', ' ', '\0', '\x80'};
  // A fixed seed, so every run makes the same damaged copies and a failure can be repeated.
  std::mt19937 random(1);
  for (int n = 0; n < 150; ++n) {
    for (const std::string* base : {&ihex, &srec}) {
      std::string text = *base;
      for (int k = 0; k < 3; ++k) {
        // Half the changes land within 60 bytes either side of the window's end, where a record
        // may be split across a refill; the others land anywhere.
        const std::size_t at = random() % 2 == 0 ? text_window::WINDOW_SIZE - 60 + random() % 120 : random() % text.size();
        text[at] = replacements[random() % sizeof replacements];
      }
      // One copy in four is also cut to a random length.
      if (random() % 4 == 0) text.resize(random() % text.size());
      const std::string what = "damaged copy " + std::to_string(n);
      if (base == &ihex)
        (void)expect_same_reading(ihex_vec, ihex_careful_vec, text, what);
      else
        (void)expect_same_reading(srec_vec, srec_careful_vec, text, what);
    }
  }
}

}  // namespace
}  // namespace libmox
