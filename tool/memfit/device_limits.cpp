// Size and percentage arguments, and the decoding of the AVR device-information note.
#include "tool/memfit/device_limits.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// A size must fit in 32 bits; parse_size refuses anything larger.
constexpr std::uint64_t size_limit = 0xffffffffU;
constexpr std::uint32_t avr_note_type = 1;
// Three 32-bit words: the owner name's size, the descriptor's size and the note type.
constexpr std::size_t note_header_bytes = 12;
// Six size words, then the length of the offset table.
constexpr std::size_t descriptor_fixed_bytes = 28;

// Reads a little-endian word. The caller must keep offset + 4 within `bytes`.
std::uint32_t load_le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
std::uint64_t padded4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

// Whether [offset, offset + length) lies within `limit`. It never computes offset + length, so a
// huge length cannot wrap: fits(24, 8, 32) is true, but fits(24, 9, 32) is false.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
  return offset <= limit && length <= limit - offset;
}

// The name is optional: a damaged string table still leaves the sizes usable.
std::string descriptor_name(std::span<const std::uint8_t> desc) {
  // The word at 24 is the offset table's byte length, counting itself, and the strings follow the
  // table. Requiring at least 8 bytes that fit also keeps the first offset, at 28, inside desc.
  // For example, table_bytes 8 puts the strings at 32, and name offset 1 puts the name at 33.
  const std::uint32_t table_bytes = load_le32(desc, 24);
  if (table_bytes < 8 || !fits(24, table_bytes, desc.size())) return {};
  const std::uint64_t strings = 24 + std::uint64_t{table_bytes};
  const std::uint32_t name_offset = load_le32(desc, 28);
  if (!fits(strings, name_offset, desc.size())) return {};
  const std::uint8_t* start = desc.data() + strings + name_offset;
  const std::size_t room = desc.size() - strings - name_offset;
  // The name must end with a NUL inside desc; otherwise it is dropped.
  const void* end = std::memchr(start, 0, room);
  if (end == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(start), static_cast<const std::uint8_t*>(end) - start);
}

// Only the words at 4, 12 and 20 are read, so ram_start stays 0. A descriptor shorter than 28
// bytes gives no note.
std::optional<avr_device_note> decode_descriptor(std::span<const std::uint8_t> desc) {
  if (desc.size() < descriptor_fixed_bytes) return std::nullopt;
  avr_device_note note;
  note.flash_size = load_le32(desc, 4);
  note.ram_size = load_le32(desc, 12);
  note.eeprom_size = load_le32(desc, 20);
  note.name = descriptor_name(desc);
  return note;
}

}  // namespace

std::optional<std::uint64_t> parse_size(const char* text) {
  // The first character must be a digit, which refuses empty text, signs and spaces. Base 10 stops
  // "0x100" at the 'x', which is then refused as a suffix.
  if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long digits = std::strtoull(text, &end, 10);
  // Zero is refused with or without a suffix, so "0K" fails too.
  if (errno == ERANGE || digits == 0) return std::nullopt;
  std::uint64_t scale = 1;
  if (*end == 'K' || *end == 'k') scale = 1024;
  if (*end == 'M' || *end == 'm') scale = 1024 * 1024;
  if (scale != 1) ++end;
  // Exactly one suffix letter and nothing after it. Dividing the limit avoids overflow: 4095M
  // passes, but 4096M fails because the limit divided by 1048576 is 4095.
  if (*end != '\0' || digits > size_limit / scale) return std::nullopt;
  return digits * scale;
}

std::optional<double> parse_percent(const char* text) {
  // The leading-digit check refuses ".5", "-5" and "nan"; "90%" fails below because strtod stops
  // at '%'.
  if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // The negated test also refuses an infinity from a number too large for a double.
  if (*end != '\0' || !(value <= 1000.0)) return std::nullopt;
  return value;
}

// Walks note records in order: a header, then the owner padded to 4 bytes, then the descriptor
// padded to 4. It stops with no note at the first record whose parts run past the end.
std::optional<avr_device_note> find_avr_device_note(std::span<const std::uint8_t> bytes) {
  std::uint64_t offset = 0;
  while (fits(offset, note_header_bytes, bytes.size())) {
    const std::uint32_t name_size = load_le32(bytes, offset);
    const std::uint32_t desc_size = load_le32(bytes, offset + 4);
    const std::uint32_t type = load_le32(bytes, offset + 8);
    const std::uint64_t name_at = offset + note_header_bytes;
    const std::uint64_t desc_at = name_at + padded4(name_size);
    if (!fits(name_at, padded4(name_size), bytes.size()) || !fits(desc_at, desc_size, bytes.size()))
      return std::nullopt;
    // The owner must be exactly "AVR" plus its NUL, 4 bytes in all.
    const bool avr_owner = name_size == 4 && std::memcmp(bytes.data() + name_at, "AVR", 4) == 0;
    // The first AVR record of type 1 decides. If its descriptor is too short, the result is empty
    // and no later record is tried.
    if (avr_owner && type == avr_note_type) return decode_descriptor(bytes.subspan(desc_at, desc_size));
    offset = desc_at + padded4(desc_size);
  }
  return std::nullopt;
}
