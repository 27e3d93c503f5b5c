// Numbers as the user writes them, and the device-information note of AVR programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace memfit {

/// A number as typed on the command line: value = mantissa / 10^decimals, exactly.
struct typed_number {
  std::uint64_t mantissa = 0;
  unsigned decimals = 0;
};

/// The one number syntax of every option: decimal digits with an optional fraction ("31.5"), or
/// hex digits after "0x" ("0x8000"). No sign, exponent or spaces; at most 18 digits and 6
/// decimals. `rest` receives what follows the number (a suffix), or the number is refused when
/// `rest` is null and something follows.
[[nodiscard]] std::optional<typed_number> parse_number(const char* text, const char** rest);

/// Bytes: a whole number in the syntax above with an optional K (1024) or M (1048576) suffix,
/// either case, so that "32K", "31.5K" and "0x8000" all work. Empty when the text is not such a
/// size, is zero, is not a whole number of bytes, or does not fit 32 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_size(const char* text);

/// A percentage such as "90", "99.5" or "90%", from 0 to 1000. Empty when the text is not one.
[[nodiscard]] std::optional<typed_number> parse_percent(const char* text);

/// The number as the user would write it back: "90", "96.1" (trailing zeros dropped).
[[nodiscard]] std::string number_text(typed_number number);

/// Whether used/size, as a percentage, is above `percent`; exact, without rounding.
[[nodiscard]] bool share_above(std::uint64_t used, std::uint64_t size, typed_number percent);

/// used/size as a percentage with as few decimals (at least one) as show it above `percent`,
/// cut short, never rounded up. `percent` must be below the share.
[[nodiscard]] std::string share_text_above(std::uint64_t used, std::uint64_t size, typed_number percent);

/// What AVR start-up files record about their device (the library's mox_avr_device_info, as
/// far as memfit uses it). A zero size means no such memory.
struct avr_device_note {
  std::uint32_t flash_size = 0;
  std::uint32_t ram_size = 0;
  std::uint32_t eeprom_size = 0;
  std::string name;
  std::uint32_t ram_start = 0;
};

/// Why the note's figures cannot describe a real device (flash of 0 or above 8 MiB, SRAM or
/// EEPROM past the end of their 64 KiB address space), or empty when they can.
[[nodiscard]] std::string implausible_note_reason(const avr_device_note& note);

}  // namespace memfit
