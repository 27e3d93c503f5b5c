// Size, percentage and count arguments, and exact shares.
#include "tool/memfit/numbers.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace memfit {

namespace {

// Sizes must fit 32 bits, so parse_size refuses anything above 4294967295, and share_text_above
// can count on a used size of at most this much.
constexpr std::uint64_t size_limit = 0xffffffffU;
constexpr std::uint64_t percent_limit = 1000;
// Eighteen decimal digits stay below 10^18, so a decimal mantissa cannot pass 64 bits; the count
// covers the digits on both sides of the point.
constexpr unsigned max_digits = 18;
constexpr unsigned max_decimals = 6;
constexpr unsigned max_share_decimals = 18;

// Worked in 128 bits because it scales mantissas and byte counts of up to 32 bits by as much as
// 10^18.
unsigned __int128 power_of_ten(unsigned n) {
  unsigned __int128 power = 1;
  while (n-- > 0) power *= 10;
  return power;
}

// Returns -1 for any character that is not a digit in the radix, which ends the number; in decimal
// 'e' is no digit, so "1e3" stops after the 1.
int digit_value(char c, int radix) {
  if (c >= '0' && c <= '9') return c - '0';
  if (radix == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (radix == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Gathers every digit into one mantissa and counts the digits after the point as decimals: "31.5"
// gives mantissa 315 with one decimal.
std::optional<typed_number> parse_number(const char* text, const char** rest) {
  if (text == nullptr) return std::nullopt;
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* p = hex ? text + 2 : text;
  typed_number number;
  unsigned digits = 0;
  bool fraction = false;
  for (;; ++p) {
    // A point counts only in decimal, only once, and only after a digit, so ".5" has no digits and
    // "0x1.8K" stops at the point and leaves ".8K" for the caller to refuse.
    if (!hex && !fraction && *p == '.' && digits > 0) {
      fraction = true;
      continue;
    }
    const int value = digit_value(*p, hex ? 16 : 10);
    if (value < 0) break;
    // Refuses the number as soon as either limit is passed, before the mantissa can grow further.
    if (++digits > max_digits || (fraction && ++number.decimals > max_decimals)) return std::nullopt;
    number.mantissa = number.mantissa * (hex ? 16 : 10) + static_cast<unsigned>(value);
  }
  // "5." and "0x" are slips, not numbers.
  if (digits == 0 || (fraction && number.decimals == 0)) return std::nullopt;
  if (rest != nullptr) *rest = p;
  // Without a `rest` to hand back, any trailing character makes the whole text invalid.
  if (rest == nullptr && *p != '\0') return std::nullopt;
  return number;
}

// The suffix scales the mantissa, and the result must divide evenly by 10^decimals: "31.5K" gives
// 315 * 1024 = 322560, then / 10 = 32256; "0.1K" gives 1024, which 10 does not divide, so it is
// refused.
std::optional<std::uint64_t> parse_size(const char* text) {
  const char* rest = nullptr;
  const std::optional<typed_number> number = parse_number(text, &rest);
  if (!number) return std::nullopt;
  std::uint64_t scale = 1;
  if (*rest == 'K' || *rest == 'k') scale = 1024;
  if (*rest == 'M' || *rest == 'm') scale = 1024 * 1024;
  // Only a K or an M is consumed, so "1KB" leaves 'B' behind and is refused.
  if (scale != 1) ++rest;
  if (*rest != '\0') return std::nullopt;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(number->mantissa) * scale;
  const unsigned __int128 divisor = power_of_ten(number->decimals);
  if (scaled % divisor != 0) return std::nullopt;
  const unsigned __int128 bytes = scaled / divisor;
  if (bytes == 0 || bytes > size_limit) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

// One optional '%' may follow the number; a second one, as in "90%%", is left over and refused.
// The limit is scaled to the same decimals: "1000.1" gives 10001 against 1000 * 10 and is refused.
std::optional<typed_number> parse_percent(const char* text) {
  const char* rest = nullptr;
  const std::optional<typed_number> number = parse_number(text, &rest);
  if (!number) return std::nullopt;
  if (*rest == '%') ++rest;
  if (*rest != '\0') return std::nullopt;
  if (number->mantissa > percent_limit * power_of_ten(number->decimals)) return std::nullopt;
  return number;
}

// Trailing zeros come off first: {96100, 3} becomes {961, 1}, and the point goes one digit from
// the end, giving "96.1". {5, 2} is padded to "005", giving "0.05", and {0, 2} drops to {0, 0},
// giving "0".
std::string number_text(typed_number number) {
  while (number.decimals > 0 && number.mantissa % 10 == 0) {
    number.mantissa /= 10;
    --number.decimals;
  }
  std::string digits = std::to_string(number.mantissa);
  if (number.decimals == 0) return digits;
  if (digits.size() <= number.decimals) digits.insert(0, number.decimals + 1 - digits.size(), '0');
  digits.insert(digits.size() - number.decimals, ".");
  return digits;
}

// The comparison is strict, so a share exactly at the threshold is not above it: 60/100 against 50
// gives 6000 > 5000.
bool share_above(std::uint64_t used, std::uint64_t size, typed_number percent) {
  // used/size * 100 > mantissa / 10^decimals, with both sides multiplied out.
  const unsigned __int128 left = static_cast<unsigned __int128>(used) * 100 * power_of_ten(percent.decimals);
  const unsigned __int128 right = static_cast<unsigned __int128>(percent.mantissa) * size;
  return left > right;
}

std::string share_text_above(std::uint64_t used, std::uint64_t size, typed_number percent) {
  // The share cut short at `decimals` must be above the threshold; it is then shown rounded, as
  // the table shows it, which can only be larger. Sizes fit 32 bits, so 18 decimals of any use
  // that reaches here stay inside 128 bits, and a share above a 6-decimal threshold differs from
  // it within 16 decimals.
  unsigned decimals = 1;
  // Example with 1969/2048 against 96.1: at 1 decimal the cut is 1969000 / 2048 = 961, which is
  // not above 961; at 2 decimals it is 9614 against 9610, so the loop stops.
  for (; decimals < max_share_decimals; ++decimals) {
    if (decimals < percent.decimals) continue;
    const unsigned __int128 cut = static_cast<unsigned __int128>(used) * 100 * power_of_ten(decimals) / size;
    const unsigned __int128 threshold =
        static_cast<unsigned __int128>(percent.mantissa) * power_of_ten(decimals - percent.decimals);
    if (cut > threshold) break;
  }
  const unsigned __int128 doubled = static_cast<unsigned __int128>(used) * 200 * power_of_ten(decimals) / size;
  // The doubled share, floored and then halved after adding one, rounds half up. For 1969/2048 at
  // 2 decimals: 39380000 / 2048 = 19228, and (19228 + 1) / 2 = 9614, shown as "96.14".
  const unsigned __int128 shown = (doubled + 1) / 2;
  std::string digits;
  // Writes the digits from the lowest up, and runs at least once so that zero still yields "0".
  for (unsigned __int128 n = shown; n != 0 || digits.empty(); n /= 10)
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
  if (digits.size() <= decimals) digits.insert(0, decimals + 1 - digits.size(), '0');
  digits.insert(digits.size() - decimals, ".");
  return digits;
}

// Only plain digits are accepted; a count too large for strtoull or size_t becomes SIZE_MAX, which
// means every item.
std::optional<std::size_t> parse_count(const char* text) {
  if (*text == '\0' || std::strspn(text, "0123456789") != std::strlen(text)) return std::nullopt;
  errno = 0;
  const unsigned long long count = std::strtoull(text, nullptr, 10);
  if (errno == ERANGE || count > SIZE_MAX) return SIZE_MAX;
  return static_cast<std::size_t>(count);
}

std::string address_text(std::uint64_t address) {
  char text[32];
  // Zero-pads to four hex digits, so 0x100 is written "0x0100"; longer addresses keep every digit.
  std::snprintf(text, sizeof text, "0x%04" PRIx64, address);
  return text;
}

std::uint64_t tenths_of_percent(std::uint64_t used, std::uint64_t size) {
  // Computes (used * 2000 + size) / (2 * size), which is used * 1000 / size plus one half,
  // floored. For 1/2000 that is 4000 / 4000 = 1, and for 1/2001 it is 4001 / 4002 = 0.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(used) * 2000 + size;
  const unsigned __int128 tenths = scaled / (static_cast<unsigned __int128>(size) * 2);
  return tenths > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(tenths);
}

}  // namespace memfit
