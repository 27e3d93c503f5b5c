// The Intel HEX target: a reader that makes one section of every run of contiguous data records
// and decodes its bytes only when asked, and a writer of 16-byte data records.
#include "lib/formats/ihex/ihex.h"

#include <array>
#include <bit>
#include <cstring>

#include "lib/core/bytes.h"
#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "lib/formats/text/data_records.h"
#include "lib/formats/text/hex_text.h"

namespace libmox {
namespace {

enum ihex_record_type : unsigned {
  IHEX_DATA,
  IHEX_END,
  IHEX_SEGMENT_BASE,
  IHEX_SEGMENT_START,
  IHEX_LINEAR_BASE,
  IHEX_LINEAR_START,
};

/// The handle's private record: what the writer has been given so far.
struct ihex_data {
  text_piece_queue pieces;
};

/// A record's length, address and type fields and its decoded bytes: the four of the fields,
/// then data and checksum, with room for the vector decoder to overshoot.
struct ihex_record {
  unsigned length;
  unsigned address;
  unsigned type;
  std::array<std::uint8_t, 4 + 256 + HEX_RUN_SLACK> raw;

  [[nodiscard]] const std::uint8_t* bytes() const { return raw.data() + 4; }
};

struct ihex_scan {
  mox* handle;
  text_window& window;
  unsigned line;
  mox_vma segment_base;
  mox_vma linear_base;
  mox_section* current;
};

[[nodiscard]] bool report_unexpected(mox* handle, unsigned line, std::uint8_t c) {
  _mox_diagnostic("%pB:%d: unexpected character `%s' in Intel Hex file", static_cast<void*>(handle),
                  static_cast<int>(line), show_character(c).text);
  mox_set_error(MOX_ERR_BAD_VALUE);
  return false;
}

// Every message about a damaged file ends the scan with "bad value".
[[nodiscard]] bool bad_value() {
  mox_set_error(MOX_ERR_BAD_VALUE);
  return false;
}

// Reads `count` characters that must all be hex digits, decodes them into `out` and adds the
// bytes to `sum`.
[[nodiscard]] inline bool take_hex(ihex_scan& s, std::uint8_t* out, std::size_t count, unsigned& sum) {
  std::array<std::uint8_t, 2 * 256 + HEX_RUN_SLACK> spare;
  const std::uint8_t* text = s.window.view(count, spare.data());
  if (text == nullptr) return false;
  if (decode_hex_run(text, count / 2, out, sum)) return true;
  return report_unexpected(s.handle, s.line, first_non_hex(text, count));
}

[[nodiscard]] bool checksum_ok(const ihex_scan& s, const ihex_record& r, unsigned sum) {
  if ((sum & 0xFF) == 0) return true;
  const unsigned found = r.bytes()[r.length];
  const unsigned expected = (found - sum) & 0xFF;
  _mox_diagnostic("%pB:%u: bad checksum in Intel Hex file (expected %u, found %u)", static_cast<void*>(s.handle),
                  s.line, expected, found);
  return bad_value();
}

void take_fields(ihex_record& r) {
  r.length = r.raw[0];
  r.address = static_cast<unsigned>(r.raw[1]) << 8 | r.raw[2];
  r.type = r.raw[3];
}

// A whole record that lies in the window, all hex digits, decoded in one run; when it is not
// (a window's end, a stray character), nothing is consumed and the careful path below decides.
[[nodiscard]] bool read_record_at_once(ihex_scan& s, ihex_record& r, unsigned& sum) {
  const std::size_t available = s.window.available();
  if (available < 2) return false;
  const std::uint8_t* text = s.window.here();
  if (!is_hex_digit(text[0]) || !is_hex_digit(text[1])) return false;
  const std::size_t pairs = hex_byte(text) + 5;
  if (available < 2 * pairs) return false;
  sum = 0;
  if (!decode_hex_run(text, pairs, r.raw.data(), sum)) return false;
  s.window.advance(2 * pairs);
  take_fields(r);
  return true;
}

// Reads the rest of a record after its ':' and checks its checksum: all the record's bytes,
// the checksum included, add up to 0 modulo 256.
[[nodiscard]] bool read_record(ihex_scan& s, ihex_record& r) {
  unsigned sum = 0;
  if (read_record_at_once(s, r, sum)) return checksum_ok(s, r, sum);
  sum = 0;
  if (!take_hex(s, r.raw.data(), 8, sum)) return false;
  take_fields(r);
  if (!take_hex(s, r.raw.data() + 4, 2 * r.length + 2, sum)) return false;
  return checksum_ok(s, r, sum);
}

[[nodiscard]] bool add_data(ihex_scan& s, const ihex_record& r, mox_file_ptr mark) {
  const mox_vma address = s.segment_base + s.linear_base + r.address;
  if (s.current != nullptr && s.current->vma + s.current->size == address) {
    s.current->size += r.length;
    return true;
  }
  // An empty record elsewhere makes nothing, and the run it interrupts may still go on.
  if (r.length == 0) return true;
  s.current = text_new_section(s.handle, address, mark);
  if (s.current == nullptr) return false;
  s.current->size = r.length;
  return true;
}

unsigned value16(const ihex_record& r, unsigned index) {
  return static_cast<unsigned>(r.bytes()[index]) << 8 | r.bytes()[index + 1];
}

// False, with the message given, when an address record's length does not suit its type.
[[nodiscard]] bool address_record_length_ok(const ihex_scan& s, const ihex_record& r) {
  auto* h = static_cast<void*>(s.handle);
  switch (r.type) {
    case IHEX_SEGMENT_BASE:
      if (r.length == 2) return true;
      _mox_diagnostic("%pB:%u: bad extended address record length in Intel Hex file", h, s.line);
      return bad_value();
    case IHEX_LINEAR_BASE:
      if (r.length == 2) return true;
      _mox_diagnostic("%pB:%u: bad extended linear address record length in Intel Hex file", h, s.line);
      return bad_value();
    case IHEX_SEGMENT_START:
      if (r.length == 4) return true;
      _mox_diagnostic("%pB:%u: bad extended start address length in Intel Hex file", h, s.line);
      return bad_value();
    case IHEX_LINEAR_START:
      if (r.length == 2 || r.length == 4) return true;
      _mox_diagnostic("%pB:%u: bad extended linear start address length in Intel Hex file", h, s.line);
      return bad_value();
    default:
      _mox_diagnostic("%pB:%u: unrecognized ihex type %u in Intel Hex file", h, s.line, r.type);
      return bad_value();
  }
}

// Applies a record of one of the address types; each of them ends the current run of data.
[[nodiscard]] bool apply_address_record(ihex_scan& s, const ihex_record& r) {
  if (!address_record_length_ok(s, r)) return false;
  mox* h = s.handle;
  if (r.type == IHEX_SEGMENT_BASE) s.segment_base = mox_vma{value16(r, 0)} << 4;
  if (r.type == IHEX_LINEAR_BASE) s.linear_base = mox_vma{value16(r, 0)} << 16;
  if (r.type == IHEX_SEGMENT_START) h->entry_address += (mox_vma{value16(r, 0)} << 4) + value16(r, 2);
  if (r.type == IHEX_LINEAR_START && r.length == 2) h->entry_address += mox_vma{value16(r, 0)} << 16;
  if (r.type == IHEX_LINEAR_START && r.length == 4) h->entry_address = mox_vma{value16(r, 0)} << 16 | value16(r, 2);
  s.current = nullptr;
  return true;
}

enum class step : std::uint8_t { go_on, done, failed };

// Inlined into both scans (with and without the fast pass), as it was into the one scan of old:
// a file of many small sections takes every record this way.
[[nodiscard]] __attribute__((always_inline)) inline step scan_record(ihex_scan& s, ihex_record& r) {
  const auto mark = static_cast<mox_file_ptr>(s.window.offset() - 1);
  if (!read_record(s, r)) return step::failed;
  if (r.type == IHEX_DATA) return add_data(s, r, mark) ? step::go_on : step::failed;
  if (r.type == IHEX_END) {
    if (s.handle->entry_address == 0) s.handle->entry_address = r.address;
    return step::done;
  }
  return apply_address_record(s, r) ? step::go_on : step::failed;
}

// How the fast pass reads Intel HEX data records: a ':' and the two digits of the length fix a
// record's shape; the type, the 16-bit address and the length are the first bytes of the sum.
struct ihex_data_records {
  static constexpr std::size_t lead_length = 3;
  // The first three characters of the four loaded in a word, whatever the byte order.
  static constexpr std::uint32_t lead_mask = std::endian::native == std::endian::little ? 0x00FFFFFF : 0xFFFFFF00;
  static constexpr std::size_t digits_at = 1;
  static constexpr unsigned good_sum = 0;
  // Length, address, type, 16 data bytes and the checksum.
  using lengths = common_record_lengths<16 + 5>;

  [[nodiscard]] static std::optional<data_record_shape> shape_of(const std::uint8_t* at) {
    const unsigned high = hex_digit_values[at[1]];
    const unsigned low = hex_digit_values[at[2]];
    if (at[0] != ':' || ((high | low) & 0x10) != 0) return std::nullopt;
    const std::size_t pairs = (high << 4 | low) + 5;
    return data_record_shape{1 + 2 * pairs, pairs, 0, 2};
  }
  [[nodiscard]] static std::optional<data_record_data> data_of(std::uint64_t head, const data_record_shape&) {
    if ((head >> 24 & 0xFF) != IHEX_DATA) return std::nullopt;
    return data_record_data{__builtin_bswap16(static_cast<std::uint16_t>(head >> 8)), head & 0xFF};
  }
};

template <record_scan scan>
[[nodiscard]] bool ihex_scan_file(mox* handle) {
  text_window window(handle);
  if (!window.start(0)) return false;
  handle->entry_address = 0;
  ihex_scan s{handle, window, 1, 0, 0, nullptr};
  ihex_record record;
  for (;;) {
    if constexpr (scan == record_scan::fast)
      pass_data_records<ihex_data_records>(window, s.line, s.current, s.segment_base + s.linear_base);
    const int c = window.next();
    if (c < 0) return !window.failed();
    if (c == '\r') continue;
    if (c == '\n') {
      ++s.line;
      continue;
    }
    if (c != ':') return report_unexpected(handle, s.line, static_cast<std::uint8_t>(c));
    const step next = scan_record(s, record);
    if (next != step::go_on) return next == step::done;
  }
}

[[nodiscard]] bool looks_like_ihex(const std::array<std::uint8_t, 9>& head) {
  if (head[0] != ':') return false;
  for (std::size_t i = 1; i < head.size(); ++i)
    if (!is_hex_digit(head[i])) return false;
  return hex_byte(&head[7]) <= IHEX_LINEAR_START;
}

template <record_scan scan>
[[nodiscard]] mox_cleanup_fn ihex_recognise_object(mox* handle) {
  std::array<std::uint8_t, 9> head;
  if (!mox_read_at(handle, 0, head.data(), head.size())) {
    if (mox_get_error() == MOX_ERR_FILE_TRUNCATED) mox_set_error(MOX_ERR_WRONG_FORMAT);
    return nullptr;
  }
  if (!looks_like_ihex(head)) {
    mox_set_error(MOX_ERR_WRONG_FORMAT);
    return nullptr;
  }
  auto* data = pool_new<ihex_data>(handle);
  if (data == nullptr) return nullptr;
  handle->format_data = data;
  if (ihex_scan_file<scan>(handle)) return generic_noop_cleanup;
  handle->format_data = nullptr;
  mox_release(handle, data);
  return nullptr;
}

[[nodiscard]] bool bad_section_length(mox* handle) {
  _mox_diagnostic("%pB: bad section length in ihex_read_section", static_cast<void*>(handle));
  mox_set_error(MOX_ERR_BAD_VALUE);
  return false;
}

// True when the window ended cleanly, so the section ran past the end of the file.
[[nodiscard]] bool ended_early(const text_window& window) {
  return !window.failed();
}

// Decodes the data records of a section, starting at its first record, into `out`.
[[nodiscard]] bool ihex_decode_section(mox* handle, const mox_section* section, std::uint8_t* out) {
  text_window window(handle);
  if (!window.start(static_cast<std::uint64_t>(section->file_pos))) return false;
  mox_size_type done = 0;
  std::array<std::uint8_t, 2 * 256> text;
  for (;;) {
    const int c = window.next();
    if (c < 0) return ended_early(window) ? bad_section_length(handle) : false;
    if (c == '\r' || c == '\n') continue;
    // The scan saw only records here; anything else means the file changed under us.
    MOX_ASSERT(c == ':');
    if (!window.take(text.data(), 8)) return ended_early(window) ? bad_section_length(handle) : false;
    const unsigned length = hex_byte(&text[0]);
    if (hex_byte(&text[6]) != IHEX_DATA) {
      _mox_diagnostic("%pB: internal error in ihex_read_section", static_cast<void*>(handle));
      mox_set_error(MOX_ERR_BAD_VALUE);
      return false;
    }
    if (!window.take(text.data(), 2 * length)) return ended_early(window) ? bad_section_length(handle) : false;
    for (unsigned i = 0; i < length && done < section->size; ++i) out[done++] = static_cast<std::uint8_t>(hex_byte(&text[2 * i]));
    if (done == section->size) return true;
    if (!window.take(text.data(), 2)) return ended_early(window) ? bad_section_length(handle) : false;
  }
}

[[nodiscard]] bool ihex_read_section_contents(mox* handle, mox_section* section, void* buffer, mox_file_ptr offset,
                                mox_size_type count) {
  return text_read_decoded(handle, section, buffer, offset, count, ihex_decode_section);
}

// Writing.

[[nodiscard]] bool ihex_create_object(mox* handle) {
  auto* data = pool_new<ihex_data>(handle);
  if (data == nullptr) return false;
  handle->format_data = data;
  return true;
}

[[nodiscard]] bool ihex_write_section_contents(mox* handle, mox_section* section, const void* data, mox_file_ptr offset,
                                 mox_size_type count) {
  const mox_section_flags loaded = MOX_SEC_ALLOCATED | MOX_SEC_LOADED;
  if (count == 0 || (section->flags & loaded) != loaded) return true;
  auto* d = static_cast<ihex_data*>(handle->format_data);
  return text_queue_piece(handle, d->pieces, section->lma + static_cast<mox_vma>(offset), data, count);
}

void put_record(text_sink& out, unsigned type, unsigned address, const std::uint8_t* data, unsigned length) {
  out.put_char(':');
  unsigned sum = length + (address >> 8) + (address & 0xFF) + type;
  out.put_hex_byte(length);
  out.put_hex_byte(address >> 8);
  out.put_hex_byte(address & 0xFF);
  out.put_hex_byte(type);
  for (unsigned i = 0; i < length; ++i) {
    out.put_hex_byte(data[i]);
    sum += data[i];
  }
  out.put_hex_byte((0x100 - (sum & 0xFF)) & 0xFF);
  out.put("\r\n", 2);
}

struct ihex_bases {
  std::uint32_t segment;
  std::uint32_t linear;
  bool linear_written;
};

// Writes the base records that bring `where` within 64 KiB above the bases.
void move_bases(text_sink& out, ihex_bases& b, std::uint32_t where) {
  const std::uint64_t base = std::uint64_t{b.segment} + b.linear;
  if (where >= base && where - base <= 0xFFFF) return;
  if (!b.linear_written && where <= 0xFFFFF) {
    b.segment = where & 0xF0000;
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(b.segment >> 12), 0};
    put_record(out, IHEX_SEGMENT_BASE, 0, bytes, 2);
    return;
  }
  if (b.segment != 0) {
    const std::uint8_t zero[2] = {0, 0};
    put_record(out, IHEX_SEGMENT_BASE, 0, zero, 2);
    b.segment = 0;
  }
  b.linear = where & 0xFFFF0000u;
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(b.linear >> 24), static_cast<std::uint8_t>(b.linear >> 16)};
  put_record(out, IHEX_LINEAR_BASE, 0, bytes, 2);
  b.linear_written = true;
}

[[nodiscard]] bool representable(mox_vma address) {
  // Addresses of 32-bit targets may arrive sign-extended to 64 bits.
  return address <= 0xFFFFFFFFu || address >= 0xFFFFFFFF80000000u;
}

[[nodiscard]] bool write_piece(mox* handle, text_sink& out, ihex_bases& b, const text_piece& piece) {
  mox_vma where = piece.address;
  const std::uint8_t* data = piece.data;
  for (mox_size_type rest = piece.size; rest != 0;) {
    if (!representable(where)) {
      _mox_diagnostic("%pB 64-bit address %#llx out of range for Intel Hex file", static_cast<void*>(handle),
                      static_cast<unsigned long long>(where));
      mox_set_error(MOX_ERR_BAD_VALUE);
      return false;
    }
    const auto low = static_cast<std::uint32_t>(where);
    move_bases(out, b, low);
    const std::uint32_t offset = low - b.segment - b.linear;
    std::uint32_t now = rest < 16 ? static_cast<std::uint32_t>(rest) : 16;
    if (offset + now > 0x10000) now = 0x10000 - offset;
    put_record(out, IHEX_DATA, offset, data, now);
    where += now;
    data += now;
    rest -= now;
  }
  return true;
}

void put_start(text_sink& out, mox_vma start) {
  if (start <= 0xFFFFF) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>((start >> 12) & 0xF0), 0,
                                   static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start)};
    put_record(out, IHEX_SEGMENT_START, 0, bytes, 4);
    return;
  }
  std::uint8_t bytes[4];
  put_b32(start & 0xFFFFFFFFu, bytes);
  put_record(out, IHEX_LINEAR_START, 0, bytes, 4);
}

[[nodiscard]] bool ihex_write_object(mox* handle) {
  const auto* d = static_cast<const ihex_data*>(handle->format_data);
  text_sink out(handle);
  ihex_bases bases{0, 0, false};
  for (const text_piece* p = d != nullptr ? d->pieces.head : nullptr; p != nullptr; p = p->next)
    if (!write_piece(handle, out, bases, *p)) return false;
  if (handle->entry_address != 0) put_start(out, handle->entry_address);
  put_record(out, IHEX_END, 0, nullptr, 0);
  return out.finish();
}

consteval mox_target ihex_target(record_scan scan) {
  mox_target t = generic_target("ihex", MOX_FLAVOUR_IHEX, MOX_UNKNOWN_ENDIAN);
  t.handle_flags_mask = MOX_NO_FLAGS;
  t.section_flags_mask = 0x103;
  t.is_local_label = generic_false_local_label;
  t.describe_symbol = generic_describe_nothing;
  t.recognise_as[MOX_FORMAT_OBJECT] =
      scan == record_scan::fast ? ihex_recognise_object<record_scan::fast> : ihex_recognise_object<record_scan::careful>;
  t.create_as[MOX_FORMAT_OBJECT] = ihex_create_object;
  t.finish_output_as[MOX_FORMAT_OBJECT] = ihex_write_object;
  t.read_section_contents = ihex_read_section_contents;
  t.set_arch_and_machine = text_set_arch_and_machine;
  t.write_section_contents = ihex_write_section_contents;
  return t;
}

}  // namespace

constexpr mox_target ihex_vec = ihex_target(record_scan::fast);
constexpr mox_target ihex_careful_vec = ihex_target(record_scan::careful);
static_assert(all_slots_filled(ihex_vec) && all_slots_filled(ihex_careful_vec));

}  // namespace libmox
