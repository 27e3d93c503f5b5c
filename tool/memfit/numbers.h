// Numbers as the user writes them, and the exact shares the verdict and the reports work with.
#pragma once

#include <cstddef>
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

/// A count of things to list: decimal digits, no sign; more than there can be is all of them.
[[nodiscard]] std::optional<std::size_t> parse_count(const char* text);

/// An address as datasheets write it: "0x" and at least four hex digits.
[[nodiscard]] std::string address_text(std::uint64_t address);

/// The share of `size` that `used` is, in tenths of a percent, rounded half up.
[[nodiscard]] std::uint64_t tenths_of_percent(std::uint64_t used, std::uint64_t size);

}  // namespace memfit
