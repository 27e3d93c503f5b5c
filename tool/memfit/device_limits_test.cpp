// Size and percentage arguments, and decoding of the AVR device-information note.
#include "tool/memfit/device_limits.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Covers each suffix in both cases, the 32-bit edge from both sides, and text that must be
// refused, including hex, spaces and a second suffix letter.
TEST(ParseSize, AcceptsBytesAndBinarySuffixes) {
  struct size_case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  const size_case cases[] = {
      {"512", 512},        {"32K", 32768},     {"32k", 32768},         {"2M", 2097152},
      {"4194303K", 4294966272U}, {"4095M", 4293918720U}, {"4294967295", 4294967295U},
      {"4294967296", std::nullopt}, {"4096M", std::nullopt}, {"0", std::nullopt}, {"0K", std::nullopt},
      {"", std::nullopt},  {"K", std::nullopt}, {"-1", std::nullopt},   {"+1", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"12Q", std::nullopt}, {"1KB", std::nullopt},
      {"0x100", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const size_case& c : cases) EXPECT_EQ(parse_size(c.text), c.expected) << '"' << c.text << '"';
}

// 1000 is accepted and 1000.1 refused; a leading non-digit and a '%' sign are refused.
TEST(ParsePercent, AcceptsPlainAndDecimalNumbers) {
  struct percent_case {
    const char* text;
    std::optional<double> expected;
  };
  const percent_case cases[] = {
      {"90", 90.0},           {"99.5", 99.5},          {"0", 0.0},      {"1000", 1000.0},
      {"1000.1", std::nullopt}, {"-5", std::nullopt}, {"", std::nullopt}, {"90%", std::nullopt},
      {"nan", std::nullopt},  {".5", std::nullopt},
  };
  for (const percent_case& c : cases) EXPECT_EQ(parse_percent(c.text), c.expected) << '"' << c.text << '"';
}

// Builds note records the way assemblers lay them out: owner and descriptor padded to 4 bytes.
struct note_builder {
  std::vector<std::uint8_t> bytes;
  // Little-endian, as load_le32 reads it.
  void word(std::uint32_t w) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  // Pads the whole buffer to a multiple of 4. Each part starts aligned, so only the part just
  // added is padded.
  void padded(const std::vector<std::uint8_t>& data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    while (bytes.size() % 4 != 0) bytes.push_back(0);
  }
  // Writes the three header words, then the owner and descriptor, and returns itself so that notes
  // can be chained.
  note_builder& note(const std::string& owner_with_nul, std::uint32_t type, const std::vector<std::uint8_t>& desc) {
    word(static_cast<std::uint32_t>(owner_with_nul.size()));
    word(static_cast<std::uint32_t>(desc.size()));
    word(type);
    padded(std::vector<std::uint8_t>(owner_with_nul.begin(), owner_with_nul.end()));
    padded(desc);
    return *this;
  }
};

// The sizes are the words at 4, 12 and 20, table_bytes is at 24 and the first name offset at 28,
// then `strings` follows at 32. With table_bytes 8, name_offset indexes straight into `strings`.
std::vector<std::uint8_t> descriptor(std::uint32_t flash, std::uint32_t ram, std::uint32_t eeprom,
                                     std::uint32_t table_bytes, std::uint32_t name_offset, const std::string& strings) {
  note_builder b;
  for (std::uint32_t w : {0U, flash, 0x100U, ram, 0U, eeprom, table_bytes, name_offset}) b.word(w);
  b.bytes.insert(b.bytes.end(), strings.begin(), strings.end());
  return b.bytes;
}

// Built with an explicit length of 4 because the literal alone would stop at the NUL, giving a
// 3-byte owner that the decoder refuses.
const std::string owner_avr("AVR\0", 4);

TEST(AvrDeviceNote, DecodesSizesAndName) {
  struct note_case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool found;
    std::uint32_t flash, ram, eeprom;
    const char* name;
  };
  // Name offset 1 skips the leading NUL, so the name read is "atmega328p".
  const std::vector<std::uint8_t> m328 = descriptor(32768, 2048, 1024, 8, 1, std::string("\0atmega328p\0", 12));
  // In "two offsets", table_bytes 12 puts the strings at 36, 4 bytes into `strings`, so offset 4
  // lands on index 8, "attiny85". The damaged-name cases keep their sizes with an empty name,
  // while the unfound cases must give no note at all.
  const note_case cases[] = {
      {"one note", note_builder{}.note(owner_avr, 1, m328).bytes, true, 32768, 2048, 1024, "atmega328p"},
      {"after a GNU note", note_builder{}.note(std::string("GNU\0", 4), 1, {1, 2, 3}).note(owner_avr, 1, m328).bytes,
       true, 32768, 2048, 1024, "atmega328p"},
      {"wrong type", note_builder{}.note(owner_avr, 2, m328).bytes, false, 0, 0, 0, ""},
      {"other owner", note_builder{}.note(std::string("AVX\0", 4), 1, m328).bytes, false, 0, 0, 0, ""},
      {"two offsets, name second in strings",
       note_builder{}.note(owner_avr, 1, descriptor(8192, 512, 512, 12, 4, std::string("\0xx\0\0\0\0\0attiny85\0", 18)))
           .bytes,
       true, 8192, 512, 512, "attiny85"},
      {"name offset past the strings",
       note_builder{}.note(owner_avr, 1, descriptor(8192, 512, 512, 8, 40, std::string("\0attiny85\0", 10))).bytes,
       true, 8192, 512, 512, ""},
      {"offset table longer than the descriptor",
       note_builder{}.note(owner_avr, 1, descriptor(8192, 512, 512, 4000, 1, std::string("\0a\0", 3))).bytes, true,
       8192, 512, 512, ""},
      {"name without its NUL",
       note_builder{}.note(owner_avr, 1, descriptor(8192, 512, 512, 8, 1, std::string("\0attiny85", 9))).bytes, true,
       8192, 512, 512, ""},
      {"descriptor too short", note_builder{}.note(owner_avr, 1, std::vector<std::uint8_t>(24, 0)).bytes, false, 0, 0, 0,
       ""},
      {"descriptor size past the end",
       [] {
         note_builder b;
         b.note(std::string("AVR\0", 4), 1, std::vector<std::uint8_t>(28, 0));
         // Byte 4 is the low byte of the descriptor-size word, so 28 becomes 255, past the end of
         // the record.
         b.bytes[4] = 0xff;
         return b.bytes;
       }(),
       false, 0, 0, 0, ""},
      {"empty", {}, false, 0, 0, 0, ""},
  };
  for (const note_case& c : cases) {
    // Labels any failure with the case's description.
    SCOPED_TRACE(c.what);
    const std::optional<avr_device_note> note = find_avr_device_note(c.bytes);
    // ASSERT_EQ returns from the test, so the cases after a wrong presence are not run.
    ASSERT_EQ(note.has_value(), c.found);
    if (!note) continue;
    EXPECT_EQ(note->flash_size, c.flash);
    EXPECT_EQ(note->ram_size, c.ram);
    EXPECT_EQ(note->eeprom_size, c.eeprom);
    EXPECT_EQ(note->name, c.name);
  }
}

}  // namespace
