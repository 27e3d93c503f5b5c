// Memory sizes as the user writes them, and the device-information note of AVR programs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

/// Bytes written as decimal digits with an optional K (1024) or M (1048576) suffix, either case.
/// Empty when the text is not such a size, is zero, or does not fit 32 bits (AVR addresses
/// never reach that far).
[[nodiscard]] std::optional<std::uint64_t> parse_size(const char* text);

/// A percentage such as "90" or "99.5", in the range 0 to 1000. Empty when the text is not one.
[[nodiscard]] std::optional<double> parse_percent(const char* text);

/// What AVR start-up files record about their device: the memory sizes, and the name when the
/// descriptor's string table gives one. A zero size means the device has no such memory.
struct avr_device_note {
  std::uint32_t flash_size = 0;
  std::uint32_t ram_size = 0;
  std::uint32_t eeprom_size = 0;
  std::string name;
};

/// The first note with owner "AVR" and type 1 among the note records in `bytes`, or empty when
/// the bytes hold none (or are not note records at all).
[[nodiscard]] std::optional<avr_device_note> find_avr_device_note(std::span<const std::uint8_t> bytes);
