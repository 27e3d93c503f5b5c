// What the text formats share: hex digit decoding, a buffered read window over a handle, the
// queue of pieces waiting to be written and a buffered record writer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/core/arch.h"
#include "lib/core/handle.h"
#include "lib/core/section.h"

namespace libmox {

/// Values of the 256 byte values as hex digits: 0-15 for the digits, 16 for every other byte,
/// so that masking with 0xF turns a stray character into 0 instead of something undefined.
inline constexpr std::array<std::uint8_t, 256> hex_digit_values = [] {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = 16;
  for (int c = 0; c < 10; ++c) table['0' + c] = static_cast<std::uint8_t>(c);
  for (int c = 0; c < 6; ++c) {
    table['A' + c] = static_cast<std::uint8_t>(10 + c);
    table['a' + c] = static_cast<std::uint8_t>(10 + c);
  }
  return table;
}();
static_assert(hex_digit_values['f'] == 15 && hex_digit_values['G'] == 16 && hex_digit_values[0xFF] == 16);

[[nodiscard]] constexpr bool is_hex_digit(int c) {
  return c >= 0 && c < 256 && hex_digit_values[static_cast<std::size_t>(c)] < 16;
}
/// The digit's value; anything that is not a hex digit counts as 0.
[[nodiscard]] constexpr unsigned hex_value(std::uint8_t c) {
  return hex_digit_values[c] & 0xFu;
}
[[nodiscard]] constexpr unsigned hex_byte(const std::uint8_t* two) {
  return hex_value(two[0]) << 4 | hex_value(two[1]);
}
/// Decodes `pairs` pairs of hex digits into bytes; false when any of the characters is not a hex
/// digit (those count as 0 in the bytes). One pass, no branch per character.
/// `sum` gets the bytes added to it, for the checksums of the formats that have them.
[[nodiscard]] inline bool decode_hex_pairs(const std::uint8_t* text, std::size_t pairs, std::uint8_t* out,
                                           unsigned& sum) {
  unsigned stray = 0;
  unsigned total = sum;
  for (std::size_t i = 0; i < pairs; ++i) {
    const unsigned high = hex_digit_values[text[2 * i]];
    const unsigned low = hex_digit_values[text[2 * i + 1]];
    stray |= high | low;
    const unsigned byte = (high & 0xF) << 4 | (low & 0xF);
    out[i] = static_cast<std::uint8_t>(byte);
    total += byte;
  }
  sum = total;
  return (stray & 0x10) == 0;
}
/// For scans that need only a record's first bytes and the sum of them all: true when all
/// `pairs` pairs are hex digits, and then the sum of the bytes added to `sum` and the first
/// eight of them (those there are, else 0) in `head`, the first in the lowest bits. False, with
/// nothing changed, at any stray character: the careful decoders then say what it means.
/// One pair at a time, on every machine; `sum_hex_run` gives the same faster where it can.
[[nodiscard]] inline bool sum_hex_pairs(const std::uint8_t* text, std::size_t pairs, std::uint64_t& head,
                                        unsigned& sum) {
  std::uint8_t bytes[8] = {};
  unsigned total = 0;
  const std::size_t first = pairs < 8 ? pairs : 8;
  if (!decode_hex_pairs(text, first, bytes, total)) return false;
  for (std::size_t i = first; i < pairs; ++i) {
    const unsigned pair_high = hex_digit_values[text[2 * i]];
    const unsigned pair_low = hex_digit_values[text[2 * i + 1]];
    if (((pair_high | pair_low) & 0x10) != 0) return false;
    total += pair_high << 4 | pair_low;
  }
  sum += total;
  head = 0;
  for (std::size_t i = 8; i-- > 0;) head = head << 8 | bytes[i];
  return true;
}
/// Characters past the end of a run that `decode_hex_run` may load (and ignore), and bytes past
/// the end of its output that it may overwrite.
inline constexpr std::size_t HEX_RUN_SLACK = 16;

#if defined(__SSE2__)
namespace hex_sse2 {
// Sixteen 0xFF then sixteen 0: loaded from the right place, the lanes of the pairs in a block.
alignas(16) inline constexpr std::uint8_t lane_masks[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

/// The lanes of the first `count` pairs of a block (all of them from eight on).
[[nodiscard]] inline __m128i lanes_of(std::size_t count) {
  return count >= 8 ? _mm_set1_epi8(static_cast<char>(0xFF))
                    : _mm_loadu_si128(reinterpret_cast<const __m128i*>(lane_masks + 16 - 2 * count));
}

/// The digits' values of sixteen characters at `at` in the given lanes (meaningful only where all
/// are hex digits); `stray` gains a byte other than 0 in every lane whose character is not one.
[[nodiscard]] inline __m128i digit_values(const std::uint8_t* at, __m128i lanes, __m128i& stray) {
  const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  // How far above '0', and above 'a' in either case, unsigned: whatever lies below wraps high.
  const __m128i digit = _mm_sub_epi8(chars, _mm_set1_epi8('0'));
  const __m128i letter = _mm_sub_epi8(_mm_or_si128(chars, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  // 0 exactly where the character is a digit (at most 9 above '0') or a letter (at most 5 above 'a').
  const __m128i beyond = _mm_min_epu8(_mm_subs_epu8(digit, _mm_set1_epi8(9)), _mm_subs_epu8(letter, _mm_set1_epi8(5)));
  stray = _mm_or_si128(stray, _mm_and_si128(beyond, lanes));
  // A digit's value against a letter's: for a digit the letter form is at least 0xD9, for a
  // letter the digit form is at least 0x11, so the smaller one is the value.
  const __m128i value = _mm_min_epu8(digit, _mm_add_epi8(letter, _mm_set1_epi8(10)));
  return _mm_and_si128(value, lanes);
}

/// True when no lane of `stray` says a character was not a hex digit.
[[nodiscard]] inline bool no_stray(__m128i stray) {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(stray, _mm_setzero_si128())) == 0xFFFF;
}
}  // namespace hex_sse2
#endif

/// The same bytes, sum and answer as `decode_hex_pairs`, sixteen characters at a time where the
/// machine allows. The text must be readable for HEX_RUN_SLACK characters past its end and `out`
/// writable for HEX_RUN_SLACK bytes past `pairs`. A run with a stray character in it is decoded
/// again by `decode_hex_pairs`, so that strays count exactly as they do there.
[[nodiscard]] inline bool decode_hex_run(const std::uint8_t* text, std::size_t pairs, std::uint8_t* out,
                                         unsigned& sum) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i all = _mm_set1_epi8(static_cast<char>(0xFF));
  __m128i totals = zero;
  __m128i stray = zero;
  // The eight bytes of a block's digits, in the low bytes of eight 16-bit lanes.
  auto block = [&](const std::uint8_t* at, __m128i lanes) {
    const __m128i value = hex_sse2::digit_values(at, lanes, stray);
    return _mm_or_si128(_mm_slli_epi16(_mm_and_si128(value, _mm_set1_epi16(0xFF)), 4), _mm_srli_epi16(value, 8));
  };
  std::size_t i = 0;
  for (; i + 8 <= pairs; i += 8) {
    const __m128i bytes = block(text + 2 * i, all);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(bytes, zero));
    totals = _mm_add_epi64(totals, _mm_sad_epu8(bytes, zero));
  }
  if (i < pairs) {
    const __m128i bytes = block(text + 2 * i, hex_sse2::lanes_of(pairs - i));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(bytes, zero));
    totals = _mm_add_epi64(totals, _mm_sad_epu8(bytes, zero));
  }
  // A stray character anywhere: the careful decoder does the whole run again, from the same sum.
  if (!hex_sse2::no_stray(stray)) return decode_hex_pairs(text, pairs, out, sum);
  sum += static_cast<unsigned>(_mm_cvtsi128_si32(totals)) +
         static_cast<unsigned>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(totals, totals)));
  return true;
#else
  return decode_hex_pairs(text, pairs, out, sum);
#endif
}

/// The same answer, sum and head as `sum_hex_pairs`, sixteen characters at a time where the
/// machine allows. The text must be readable for HEX_RUN_SLACK characters past its end. Inlined
/// always, so that a scan that calls it with a constant count gets code made for that count.
[[nodiscard]] __attribute__((always_inline)) inline bool sum_hex_run(const std::uint8_t* text, std::size_t pairs,
                                                                     std::uint64_t& head, unsigned& sum) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i all = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i high_digits = _mm_set1_epi16(0xFF);
  __m128i stray = zero;
  auto values = [&](const std::uint8_t* at, __m128i lanes) { return hex_sse2::digit_values(at, lanes, stray); };
  using hex_sse2::lanes_of;
  // The first block makes bytes; after that the digits' values are only added up, lane by
  // lane: sixteen blocks of digits (at most 15 each) fit a byte's lane. A byte is 16 times its
  // high digit plus its low one, so the sum is all the digits plus 15 times the high ones.
  const __m128i first = values(text, lanes_of(pairs));
  const __m128i first_bytes = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(first, high_digits), 4), _mm_srli_epi16(first, 8));
  __m128i columns = first;
  __m128i digits = zero;
  __m128i high = zero;
  std::size_t i = 8;
  for (std::size_t blocks = 1;; blocks = 0) {
    for (; blocks < 16 && i + 8 <= pairs; ++blocks, i += 8) columns = _mm_add_epi8(columns, values(text + 2 * i, all));
    if (blocks < 16 && i < pairs) {
      columns = _mm_add_epi8(columns, values(text + 2 * i, lanes_of(pairs - i)));
      i = pairs;
    }
    digits = _mm_add_epi64(digits, _mm_sad_epu8(columns, zero));
    high = _mm_add_epi64(high, _mm_sad_epu8(_mm_and_si128(columns, high_digits), zero));
    if (i >= pairs) break;
    columns = zero;
  }
  if (!hex_sse2::no_stray(stray)) return false;
  const __m128i total = _mm_add_epi64(digits, _mm_sub_epi64(_mm_slli_epi64(high, 4), high));
  sum += static_cast<unsigned>(_mm_cvtsi128_si32(_mm_add_epi64(total, _mm_unpackhi_epi64(total, total))));
  head = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(first_bytes, zero)));
  return true;
#else
  return sum_hex_pairs(text, pairs, head, sum);
#endif
}

/// The first character of `text` that is not a hex digit, for messages; 0 when there is none.
[[nodiscard]] std::uint8_t first_non_hex(const std::uint8_t* text, std::size_t length);

/// Printable whatever the locale says: ASCII space to tilde.
[[nodiscard]] constexpr bool is_printable_ascii(int c) {
  return c >= 0x20 && c <= 0x7E;
}

/// A character as messages show it: itself when printable, else a backslash and three octal digits.
struct shown_character {
  char text[5];
};
[[nodiscard]] shown_character show_character(std::uint8_t c);

inline constexpr char upper_hex_digits[] = "0123456789ABCDEF";

/// Reads a handle's bytes through a window of 64 KiB, so that scanning costs no stream call per byte.
class text_window {
 public:
  explicit text_window(mox* handle) : handle_(handle) {}
  text_window(const text_window&) = delete;
  text_window& operator=(const text_window&) = delete;
  ~text_window();

  /// Positions the window at `offset` of the handle's bytes; false with the byte layer's error.
  [[nodiscard]] bool start(std::uint64_t offset);
  /// The next byte, or -1 at the end of the bytes (error "file truncated") or on a read error.
  [[nodiscard]] int next() {
    if (pos_ == len_ && !fill()) return -1;
    return buffer_[pos_++];
  }
  /// Passes over bytes up to the next `mark` and returns it, or -1 as `next` does; a window at a
  /// time, so that long stretches between records cost no call per byte.
  [[nodiscard]] int skip_to(std::uint8_t mark);
  /// Exactly `count` bytes, or false with the byte layer's error.
  [[nodiscard]] bool take(std::uint8_t* out, std::size_t count);
  /// The next `count` bytes where they lie in the window, else copied into `spare` (which must
  /// hold them); null with the byte layer's error when the bytes end first.
  [[nodiscard]] const std::uint8_t* view(std::size_t count, std::uint8_t* spare) {
    if (len_ - pos_ >= count) {
      const std::uint8_t* here = buffer_ + pos_;
      pos_ += count;
      return here;
    }
    return take(spare, count) ? spare : nullptr;
  }
  /// The bytes of the window from the next one on, `available()` of them, followed by at least
  /// HEX_RUN_SLACK readable bytes; `advance` passes over some of them.
  [[nodiscard]] const std::uint8_t* here() const { return buffer_ + pos_; }
  [[nodiscard]] std::size_t available() const { return len_ - pos_; }
  void advance(std::size_t count) { pos_ += count; }
  /// True when the last -1 came from a read error rather than the end of the bytes.
  [[nodiscard]] bool failed() const { return state_ == state::broken; }
  /// Offset of the next byte within the handle's bytes.
  [[nodiscard]] std::uint64_t offset() const { return base_ + pos_; }

  static constexpr std::size_t WINDOW_SIZE = 64 * 1024;

 private:
  enum class state : std::uint8_t { reading, last_window, ended, broken };
  [[nodiscard]] bool fill();
  [[nodiscard]] bool stop(state why);

  mox* handle_;
  std::uint8_t* buffer_ = nullptr;
  std::uint64_t base_ = 0;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  state state_ = state::ended;
  std::uint32_t pending_error_ = 0;
};

/// One piece of data waiting to be written at a target address; lives in the handle's pool.
struct text_piece {
  text_piece* next;
  const std::uint8_t* data;
  mox_vma address;
  mox_size_type size;
};
struct text_piece_queue {
  text_piece* head;
  text_piece* tail;
};
/// Copies `count` bytes into the pool and queues them in ascending address order: after the last
/// piece when not below it, else before the first piece whose address is not below its own.
[[nodiscard]] bool text_queue_piece(mox* handle, text_piece_queue& queue, mox_vma address, const void* data,
                                    mox_size_type count);

/// Collects output text and hands it to the byte layer in large blocks.
class text_sink {
 public:
  explicit text_sink(mox* handle) : handle_(handle) {}
  text_sink(const text_sink&) = delete;
  text_sink& operator=(const text_sink&) = delete;
  ~text_sink();
  void put(const char* text, std::size_t length);
  void put(const char* text);
  void put_char(char c);
  /// Two upper-case hex digits.
  void put_hex_byte(unsigned value);
  /// False when any write so far came back short or memory ran out; the error is set.
  [[nodiscard]] bool finish();

 private:
  void flush();
  mox* handle_;
  char* buffer_ = nullptr;
  std::size_t used_ = 0;
  bool broken_ = false;
};

/// The architecture setter of the text formats: an unknown architecture is always accepted,
/// since these files say nothing about the machine.
[[nodiscard]] bool text_set_arch_and_machine(mox* handle, mox_architecture architecture, std::uint32_t machine);

/// A section of a text file: named ".sec<n>" after the sections made so far, with its name in
/// the handle's pool; null with the error set.
[[nodiscard]] mox_section* text_new_section(mox* handle, mox_vma address, mox_file_ptr file_pos);

/// Decodes a whole section's bytes from the text into `out` (section->size bytes).
using text_decode_fn = bool (*)(mox* handle, const mox_section* section, std::uint8_t* out);

/// Copies `count` bytes at `offset` of a section whose bytes are decoded into the pool on first
/// use and kept there; "invalid operation" for a range outside the section.
[[nodiscard]] bool text_read_decoded(mox* handle, mox_section* section, void* buffer, mox_file_ptr offset,
                                     mox_size_type count, text_decode_fn decode);

}  // namespace libmox
