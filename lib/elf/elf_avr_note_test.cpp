// The AVR device-information note: which notes are kept, how their descriptor is decoded, and
// what the query gives for files without one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/elf/elf.h"
#include "lib/elf/elf_internal.h"
#include "lib/elf/elf_test_util.h"
#include "lib/mox.h"

namespace libmox {
namespace {

using testing::elf32_builder;
using testing::fixture_bytes;
using testing::recognise_named;
using testing::recognise_object;

// Note records as assemblers lay them out: owner and descriptor padded to 4 bytes, little-endian.
struct note_bytes {
  // The note image built so far; each record's parts are padded, so a new record always starts on
  // a 4-byte boundary.
  std::vector<std::uint8_t> bytes;
  // Appends w least significant byte first, so 0x100 becomes the bytes 00 01 00 00.
  void word(std::uint32_t w) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  // Appends data, then zero bytes until the whole buffer, not just data, is a multiple of 4 long;
  // a 3-byte descriptor {1, 2, 3} gets one zero.
  void padded(const std::vector<std::uint8_t>& data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    while (bytes.size() % 4 != 0) bytes.push_back(0);
  }
  // Writes one record: owner size (its NUL counted), descriptor size and type, then the padded
  // owner and descriptor. It returns itself so records chain. "AVR\0" with the 44-byte m328
  // descriptor takes 12 + 4 + 44 bytes.
  note_bytes& note(const std::string& owner_with_nul, std::uint32_t type, const std::vector<std::uint8_t>& desc) {
    word(static_cast<std::uint32_t>(owner_with_nul.size()));
    word(static_cast<std::uint32_t>(desc.size()));
    word(type);
    padded(std::vector<std::uint8_t>(owner_with_nul.begin(), owner_with_nul.end()));
    padded(desc);
    return *this;
  }
};

// Eight little-endian words, then the raw string bytes. The third word is always 0x100, which the
// query reports as sram_start. By the cases' expectations the string area begins table_bytes bytes
// after the seventh word: with 8 it starts at strings[0], so name_offset 1 names "atmega328p".
std::vector<std::uint8_t> descriptor(std::uint32_t flash, std::uint32_t ram, std::uint32_t eeprom,
                                     std::uint32_t table_bytes, std::uint32_t name_offset, const std::string& strings) {
  note_bytes b;
  for (std::uint32_t w : {0U, flash, 0x100U, ram, 0U, eeprom, table_bytes, name_offset}) b.word(w);
  b.bytes.insert(b.bytes.end(), strings.begin(), strings.end());
  return b.bytes;
}

// Built with an explicit length because the literal constructor would stop at the NUL and give a
// 3-byte owner.
const std::string owner_avr("AVR\0", 4);

// A little-endian AVR object whose SHT_NOTE section ".note.gnu.avr.deviceinfo" holds the given
// note records.
std::vector<std::uint8_t> object_with_notes(const std::vector<std::uint8_t>& notes) {
  return elf32_builder{}
      .little()
      .machine(EM_AVR)
      .section(".text", SHT_PROGBITS, SHF_ALLOC, 2)
      .section(".note.gnu.avr.deviceinfo", SHT_NOTE, 0, 0)
      .contents(notes)
      .align(4)
      .build();
}

TEST(AvrDeviceNote, DecodesSizesAndName) {
  struct note_case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool found;
    std::uint32_t flash, ram, eeprom;
    const char* name;
  };
  const std::vector<std::uint8_t> m328 = descriptor(32768, 2048, 1024, 8, 1, std::string("\0atmega328p\0", 12));
  // Only the first AVR note of type 1 is decoded; other owners or types are passed over, not
  // errors. In "two offsets", table_bytes 12 moves the string area to strings[4], so name_offset 4
  // lands on strings[8], "attiny85". A bad offset, an overlong table or a name without NUL keeps
  // the sizes with an empty name; a 24-byte descriptor gives no info.
  const note_case cases[] = {
      {"one note", note_bytes{}.note(owner_avr, 1, m328).bytes, true, 32768, 2048, 1024, "atmega328p"},
      {"after a GNU note", note_bytes{}.note(std::string("GNU\0", 4), 1, {1, 2, 3}).note(owner_avr, 1, m328).bytes,
       true, 32768, 2048, 1024, "atmega328p"},
      {"the first of two",
       note_bytes{}
           .note(owner_avr, 1, m328)
           .note(owner_avr, 1, descriptor(8192, 512, 512, 8, 1, std::string("\0attiny85\0", 10)))
           .bytes,
       true, 32768, 2048, 1024, "atmega328p"},
      {"wrong type", note_bytes{}.note(owner_avr, 2, m328).bytes, false, 0, 0, 0, ""},
      {"other owner", note_bytes{}.note(std::string("AVX\0", 4), 1, m328).bytes, false, 0, 0, 0, ""},
      {"two offsets, name second in strings",
       note_bytes{}.note(owner_avr, 1, descriptor(8192, 512, 512, 12, 4, std::string("\0xx\0\0\0\0\0attiny85\0", 18)))
           .bytes,
       true, 8192, 512, 512, "attiny85"},
      {"name offset past the strings",
       note_bytes{}.note(owner_avr, 1, descriptor(8192, 512, 512, 8, 40, std::string("\0attiny85\0", 10))).bytes, true,
       8192, 512, 512, ""},
      {"offset table longer than the descriptor",
       note_bytes{}.note(owner_avr, 1, descriptor(8192, 512, 512, 4000, 1, std::string("\0a\0", 3))).bytes, true, 8192,
       512, 512, ""},
      {"name without its NUL",
       note_bytes{}.note(owner_avr, 1, descriptor(8192, 512, 512, 8, 1, std::string("\0attiny85", 9))).bytes, true,
       8192, 512, 512, ""},
      {"descriptor too short", note_bytes{}.note(owner_avr, 1, std::vector<std::uint8_t>(24, 0)).bytes, false, 0, 0, 0,
       ""},
      {"nonsense sizes are kept as the file gives them",
       note_bytes{}.note(owner_avr, 1, descriptor(0, 0xffffffc0U, 0, 8, 1, std::string("\0\0", 2))).bytes, true, 0,
       0xffffffc0U, 0, ""},
  };
  for (const note_case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = recognise_object(object_with_notes(c.bytes));
    ASSERT_TRUE(r.recognised) << r.messages;
    const mox_avr_device_info* info = mox_avr_device_info_of(r.handle.get());
    // Null exactly when no note is expected; the remaining checks run only for found notes.
    ASSERT_EQ(info != nullptr, c.found);
    if (info == nullptr) continue;
    EXPECT_EQ(info->flash_size, c.flash);
    EXPECT_EQ(info->sram_size, c.ram);
    EXPECT_EQ(info->eeprom_size, c.eeprom);
    // descriptor() writes 0x100 in this word for every case, so all found notes expect it.
    EXPECT_EQ(info->sram_start, 0x100U);
    EXPECT_STREQ(info->name, c.name);
  }
}

// A malformed note area fails the walk, not the file: the sizes stay readable without the note.
TEST(AvrDeviceNote, AMalformedAreaLeavesNoNote) {
  note_bytes b;
  b.note(owner_avr, 1, descriptor(8192, 512, 512, 8, 1, std::string("\0attiny85\0", 10)));
  b.bytes[4] = 0xff;  // the descriptor size runs past the end
  // Byte 4 is the low byte of the descriptor size, so 42 becomes 255 while only 44 bytes follow
  // the 12-byte record header. Recognition still succeeds; only the query gives null.
  const auto r = recognise_object(object_with_notes(b.bytes));
  ASSERT_TRUE(r.recognised) << r.messages;
  EXPECT_EQ(mox_avr_device_info_of(r.handle.get()), nullptr);
}

TEST(AvrDeviceNote, FoundInTheFixtures) {
  struct fixture_case {
    const char* name;
    const char* device;
    std::uint32_t flash, sram_start, ram, eeprom;
  };
  // The noram fixture carries the same out-of-range ram size as the "nonsense sizes" case,
  // reported as stored.
  const fixture_case cases[] = {
      {"memfit-note.elf", "attiny85", 8192, 0x60, 512, 512},
      {"memfit-crt.o", "atmega328p", 32768, 0x100, 2048, 1024},
      {"memfit-crt-noram.o", "atmega328p", 32768, 0x100, 0xffffffc0U, 1024},
  };
  for (const fixture_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = recognise_named(c.name, fixture_bytes(c.name));
    ASSERT_TRUE(r.recognised) << r.messages;
    const mox_avr_device_info* info = mox_avr_device_info_of(r.handle.get());
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, c.device);
    EXPECT_EQ(info->flash_size, c.flash);
    EXPECT_EQ(info->sram_start, c.sram_start);
    EXPECT_EQ(info->sram_size, c.ram);
    EXPECT_EQ(info->eeprom_size, c.eeprom);
  }
  // These fixtures carry no device note: recognition succeeds and the query gives null.
  for (const char* name : {"avr-prog.elf", "avr-m328p.o"}) {
    const auto r = recognise_named(name, fixture_bytes(name));
    ASSERT_TRUE(r.recognised) << r.messages;
    EXPECT_EQ(mox_avr_device_info_of(r.handle.get()), nullptr) << name;
  }
  // A null handle gives null rather than failing.
  EXPECT_EQ(mox_avr_device_info_of(nullptr), nullptr);
}

}  // namespace
}  // namespace libmox
