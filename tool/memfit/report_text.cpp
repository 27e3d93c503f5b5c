// Figures and names as every message and report writes them.
#include "tool/memfit/report_text.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "tool/memfit/numbers.h"

namespace memfit {

namespace {

// With 20 characters, each full twentieth of the size (5%) fills one mark of usage_bar.
constexpr std::size_t bar_width = 20;

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text) {
  // Precondition: `text` is not empty. shown_text only calls this while its text is non-empty.
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  // Only the second byte's range depends on the lead. Later continuation bytes must always be
  // 0x80-0xbf. Leads 0x80-0xc1 and 0xf5 up set no length and give 0, so a stray continuation byte
  // or an overlong two-byte lead is rejected.
  unsigned char low = 0x80, high = 0xbf;  // the allowed range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) length = 2;
  if (lead >= 0xe0 && lead <= 0xef) length = 3;
  if (lead >= 0xf0 && lead <= 0xf4) length = 4;
  if (lead == 0xe0) low = 0xa0;   // overlong
  if (lead == 0xed) high = 0x9f;  // surrogates
  if (lead == 0xf0) low = 0x90;   // overlong
  if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
  // A sequence cut short by the end of the text is rejected; for example "\xc3" alone gives 0.
  if (length == 0 || text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // For example, E0 80 80 fails here because after an E0 lead the second byte must be at least
    // 0xa0.
    if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xbf)) return 0;
  }
  return length;
}

}  // namespace

// vsnprintf truncates output longer than 255 bytes to fit the buffer and always terminates it, so
// a long text is cut rather than overrunning.
std::string formatted(const char* format, ...) {
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

// Each pass consumes `length` bytes from the front: one for an escaped or ASCII byte, two to four
// for a whole UTF-8 sequence, which is copied unchanged.
std::string shown_text(std::string_view text) {
  std::string shown;
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    std::size_t length = 1;
    // Tab, newline, ESC and DEL are all escaped, so tab becomes "\x09".
    if (byte < 0x20 || byte == 0x7f) {
      shown += formatted("\\x%02x", byte);
    } else if (byte < 0x80) {
      shown += text[0];
    } else if ((length = utf8_sequence_length(text)) != 0) {
      shown.append(text.substr(0, length));
    } else {
      // A name from a file must not be able to move the cursor or change the terminal's state.
      shown += formatted("\\x%02x", byte);
      // The failed test above left `length` at 0; without this reset, remove_prefix(0) would loop
      // forever on the same byte.
      length = 1;
    }
    text.remove_prefix(length);
  }
  return shown;
}

// The tenths are split into the whole and the last digit, so 38 tenths gives "3.8".
std::string percent_text(std::uint64_t used, std::uint64_t size) {
  const std::uint64_t tenths = tenths_of_percent(used, size);
  return formatted("%" PRIu64 ".%" PRIu64, tenths / 10, tenths % 10);
}

std::string percent_of(std::uint64_t used, const std::optional<std::uint64_t>& size) {
  return size ? percent_text(used, *size) + "%" : "-";
}

std::string usage_bar(std::uint64_t used, std::uint64_t size) {
  // The product is taken in 128 bits so that `used` * 20 cannot wrap, and the result is rounded
  // down; `size` must be nonzero. For example, 136 of 1024 gives 2720 / 1024 = 2 marks.
  const unsigned __int128 steps = static_cast<unsigned __int128>(used) * bar_width / size;
  // Use above the size clamps to a full bar, so 300 of 100 still gives 20 marks.
  const std::size_t filled = steps > bar_width ? bar_width : static_cast<std::size_t>(steps);
  return std::string(filled, '#') + std::string(bar_width - filled, '.');
}

std::string size_text(std::uint64_t bytes, bool human_sizes) {
  // Without human_sizes every count is plain; with it, counts below 1024 get " B".
  if (!human_sizes || bytes < 1024) return human_sizes ? std::to_string(bytes) + " B" : std::to_string(bytes);
  const bool mebibytes = bytes >= 1024 * 1024;
  const unsigned __int128 unit = mebibytes ? 1024 * 1024 : 1024;
  // This is round(bytes * 10 / unit) with halves rounded up, done in integers. For 1076 bytes,
  // (21520 + 1024) / 2048 = 11, giving "1.1 KiB"; for 1075 the result is 10, giving "1.0". 128
  // bits keep UINT64_MAX * 20 from wrapping.
  const unsigned __int128 tenths = (static_cast<unsigned __int128>(bytes) * 20 + unit) / (unit * 2);
  return formatted("%" PRIu64 ".%" PRIu64 " %s", static_cast<std::uint64_t>(tenths / 10),
                   static_cast<std::uint64_t>(tenths % 10), mebibytes ? "MiB" : "KiB");
}

std::string bytes_text(std::uint64_t bytes) { return formatted("%" PRIu64 " byte%s", bytes, bytes == 1 ? "" : "s"); }

std::string counted(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + (count == 1 ? one : many);
}

// `span.end` is exclusive, so the text ends at end - 1, the last byte in use.
std::string span_text(address_span span) { return address_text(span.first) + "-" + address_text(span.end - 1); }

std::string free_text(std::uint64_t used, std::uint64_t size, bool human_sizes) {
  // Each branch subtracts the smaller from the larger so the unsigned result never wraps; use over
  // the size is shown as the excess with a leading '-'.
  if (used <= size) return size_text(size - used, human_sizes);
  return "-" + size_text(used - size, human_sizes);
}

// Handled the same way: the magnitude comes from size_text and the sign is added in front, so
// human_sizes gives "+1.2 KiB".
std::string change_text(std::uint64_t old_value, std::uint64_t new_value, bool human_sizes) {
  if (new_value > old_value) return "+" + size_text(new_value - old_value, human_sizes);
  if (new_value < old_value) return "-" + size_text(old_value - new_value, human_sizes);
  return "0";
}

}  // namespace memfit
