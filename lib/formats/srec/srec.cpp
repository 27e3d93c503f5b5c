// The Motorola S-record targets: one scanner for plain files and for files led by a symbol
// listing, contents decoded on demand, and writers of S1, S2 or S3 records.
#include "lib/formats/srec/srec.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "lib/core/bytes.h"
#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "lib/core/output.h"
#include "lib/formats/text/data_records.h"
#include "lib/formats/text/hex_text.h"

namespace libmox {
namespace {

/// One symbol definition of a listing, in file order.
struct srec_symbol {
  // Links the definitions in the order they were read, because add_symbol appends at the tail; the
  // symbol table keeps file order.
  srec_symbol* next;
  // A NUL-terminated copy that add_symbol allocates from the handle's pool.
  const char* name;
  mox_vma value;
};

/// The handle's private record.
struct srec_data {
  // Data queued by srec_write_section_contents for srec_write; scanning never touches it.
  text_piece_queue pieces;
  // The digit of the data records the writer emits: 1, 2 or 3. The termination record is written
  // as type 10 minus it, so 1 gives S9, 2 gives S8 and 3 gives S7.
  unsigned record_type;
  // Data bytes per written record; srec_write turns 0 into 1 and caps the value at 253 minus the
  // record type.
  unsigned max_data_bytes;
  // Set by srec_set_output_options; makes raise_record_type choose 3 whatever the addresses are.
  bool force_s3;
  // Head and tail of the definitions read from symbol lines; the tail makes each append constant
  // time.
  srec_symbol* symbols;
  srec_symbol* symbol_tail;
  // Built on the first srec_read_symbol_table call and reused by every later call.
  mox_symbol* symbol_records;
};

constexpr unsigned DEFAULT_MAX_DATA_BYTES = 16;

/// What a record type carries: its address bytes and the smallest byte count it may have.
struct srec_kind {
  unsigned address_bytes;
  // Address bytes plus one checksum byte, so a data record of exactly this count carries no data;
  // for S2 that is 3 + 1 = 4.
  unsigned min_count;
  bool data;
  bool termination;
};

// The type is the character after 'S'; 1 to 3 are data and 9 to 7 their matching terminations. Any
// other type, header S0 and count S5 included, gets no address and a minimum count of 3, and the
// scanner accepts it without checking its checksum.
[[nodiscard]] srec_kind kind_of(std::uint8_t type) {
  switch (type) {
    case '1': return {2, 3, true, false};
    case '2': return {3, 4, true, false};
    case '3': return {4, 5, true, false};
    case '7': return {4, 5, false, true};
    case '8': return {3, 4, false, true};
    case '9': return {2, 3, false, true};
    default: return {0, 3, false, false};
  }
}

/// A record after its 'S': type, byte count and the count's worth of decoded bytes.
struct srec_record {
  std::uint8_t type;
  unsigned count;
  unsigned sum;  // of the count and all the bytes, the checksum included
  // Room for the largest byte count, 255, plus the decoder's slack.
  std::array<std::uint8_t, 255 + HEX_RUN_SLACK> bytes;

  // Reads the first `width` bytes as a big-endian number: bytes 12 34 with width 2 give 0x1234.
  [[nodiscard]] mox_vma address(unsigned width) const {
    mox_vma value = 0;
    for (unsigned i = 0; i < width; ++i) value = value << 8 | bytes[i];
    return value;
  }
  // One's complement of the low byte of the sum of the count and the bytes before the checksum.
  [[nodiscard]] bool checksum_ok(unsigned summed) const {
    // Used for termination records, with `summed` equal to the address width, so the byte right
    // after the address is taken as the checksum; for S9 03 0000 the sum is 3 and ~3 & 0xFF is
    // 0xFC.
    unsigned sum = count;
    for (unsigned i = 0; i < summed; ++i) sum += bytes[i];
    return ((~sum) & 0xFF) == bytes[summed];
  }
};

// State of one scan. `line` counts from 1 for messages; `current` is the section that the next
// contiguous data record extends, and null forces a new one.
struct srec_scan {
  mox* handle;
  srec_data* data;
  text_window& window;
  unsigned line;
  mox_section* current;
};

// Sets the error and returns false, so callers fail with a single return.
[[nodiscard]] bool bad_value() {
  mox_set_error(MOX_ERR_BAD_VALUE);
  return false;
}

// show_character gives a printable form of the byte; the tests expect \013 for a vertical tab.
[[nodiscard]] bool report_unexpected(const srec_scan& s, std::uint8_t c) {
  _mox_diagnostic("%pB:%d: unexpected character `%s' in S-record file", static_cast<void*>(s.handle),
                  static_cast<int>(s.line), show_character(c).text);
  return bad_value();
}

// Reads the rest of a record after its 'S'; the characters after the count are not checked.
[[nodiscard]] bool read_record(srec_scan& s, srec_record& r) {
  std::array<std::uint8_t, 3> spare_head;
  // The type and both count digits, in place or copied into spare_head when they cross the
  // window's end. A null view means the file ended or a read failed, with the error already set; a
  // record cut short gives MOX_ERR_FILE_TRUNCATED.
  const std::uint8_t* head = s.window.view(3, spare_head.data());
  if (head == nullptr) return false;
  for (std::size_t i = 1; i < 3; ++i)
    if (!is_hex_digit(head[i])) return report_unexpected(s, head[i]);
  // The type itself is not checked here; kind_of gives unknown types its default shape.
  r.type = head[0];
  r.count = hex_byte(&head[1]);
  // S30400000000 has count 4, but S3 needs four address bytes and a checksum, so 4 < 5 is refused.
  if (r.count < kind_of(r.type).min_count) {
    _mox_diagnostic("%pB:%d: byte count %d too small", static_cast<void*>(s.handle), static_cast<int>(s.line),
                    static_cast<int>(r.count));
    return bad_value();
  }
  std::array<std::uint8_t, 2 * 255 + HEX_RUN_SLACK> spare;
  // The count covers address, data and checksum at two hex digits each; `spare` holds them when
  // they cross the window's end.
  const std::uint8_t* text = s.window.view(2 * r.count, spare.data());
  if (text == nullptr) return false;
  // Stray characters decode as 0; the checksum catches them in data records.
  r.sum = r.count;
  (void)decode_hex_run(text, r.count, r.bytes.data(), r.sum);
  return true;
}

void report_bad_checksum(const srec_scan& s) {
  _mox_diagnostic("%pB:%d: bad checksum in S-record file", static_cast<void*>(s.handle), static_cast<int>(s.line));
  mox_set_error(MOX_ERR_BAD_VALUE);
}

[[nodiscard]] bool add_data(srec_scan& s, const srec_record& r, mox_file_ptr mark) {
  const srec_kind kind = kind_of(r.type);
  const mox_vma address = r.address(kind.address_bytes);
  // What remains after the address and the checksum: an S1 count of 0x13 leaves 19 - 1 - 2 = 16
  // data bytes.
  const unsigned size = r.count - 1 - kind.address_bytes;
  // A record that starts exactly where the current section ends extends it, whatever its type: S1
  // at 0x124 with 16 bytes followed by S2 at 0x134 stays one section.
  if (s.current != nullptr && s.current->vma + s.current->size == address) {
    s.current->size += size;
  } else {
    // `mark`, the offset of the record's 'S', becomes the section's file position, from which
    // srec_decode_section later rereads the run.
    s.current = text_new_section(s.handle, address, mark);
    if (s.current == nullptr) return false;
    s.current->size = size;
  }
  // The checksum is the last byte, and the decoder's sum counted it too.
  const unsigned checksum = r.bytes[r.count - 1];
  // Count, address and data plus their one's complement sum to a low byte of 0xFF, so taking the
  // checksum back out and complementing must give the checksum again.
  if (((~(r.sum - checksum)) & 0xFF) == checksum) return true;
  report_bad_checksum(s);
  return false;
}

enum class step : std::uint8_t { go_on, done, failed };

// Inlined into both scans (with and without the fast pass), as it was into the one scan of old:
// a file of many small sections takes every record this way.
[[nodiscard]] __attribute__((always_inline)) inline step scan_record(srec_scan& s, srec_record& r) {
  // next() has already consumed the 'S', so the record starts one character back.
  const auto mark = static_cast<mox_file_ptr>(s.window.offset() - 1);
  if (!read_record(s, r)) return step::failed;
  const srec_kind kind = kind_of(r.type);
  // Header and count records end a run, so the next data record starts a new section even at the
  // following address; other non-data records such as S4 do not.
  if (r.type == '0' || r.type == '5') s.current = nullptr;
  if (kind.data) return add_data(s, r, mark) ? step::go_on : step::failed;
  // Every remaining type is skipped, its checksum unchecked.
  if (!kind.termination) return step::go_on;
  // The entry address is set before the checksum is checked. Returning done stops the scan, so
  // nothing after the termination record is read.
  s.handle->entry_address = r.address(kind.address_bytes);
  if (r.checksum_ok(kind.address_bytes)) return step::done;
  report_bad_checksum(s);
  return step::failed;
}

[[nodiscard]] bool is_blank(int c) {
  return c == ' ' || c == '\t';
}
[[nodiscard]] bool is_white(int c) {
  return is_blank(c) || c == '\r' || c == '\n';
}
// What ends a name: white space as the C library knows it, vertical tab and form feed included.
// Only the blanks above may follow a value, so those two are then unexpected characters.
[[nodiscard]] bool ends_name(int c) {
  return is_white(c) || c == '\v' || c == '\f';
}

[[nodiscard]] bool truncated() {
  mox_set_error(MOX_ERR_FILE_TRUNCATED);
  return false;
}

/// A symbol name while it is read; names have no length limit, so it grows on the general heap.
class name_buffer {
 public:
  name_buffer() = default;
  name_buffer(const name_buffer&) = delete;
  name_buffer& operator=(const name_buffer&) = delete;
  ~name_buffer() { mox_heap_free(text_); }
  // Capacity starts at 64 and doubles, so a 300-character name grows through 64, 128, 256 and 512.
  // If growth fails, the old text stays owned and the destructor frees it. The text is never
  // NUL-terminated; length() marks its end.
  [[nodiscard]] bool append(char c) {
    if (length_ == capacity_) {
      const std::size_t capacity = capacity_ == 0 ? 64 : 2 * capacity_;
      auto* grown = static_cast<char*>(mox_heap_resize(text_, capacity));
      if (grown == nullptr) return false;
      text_ = grown;
      capacity_ = capacity;
    }
    text_[length_++] = c;
    return true;
  }
  [[nodiscard]] const char* text() const { return text_; }
  [[nodiscard]] std::size_t length() const { return length_; }

 private:
  char* text_ = nullptr;
  std::size_t length_ = 0;
  std::size_t capacity_ = 0;
};

[[nodiscard]] bool add_symbol(srec_scan& s, const name_buffer& name, mox_vma value) {
  // Both allocations come from the handle's pool, so they live as long as the handle and need no
  // freeing here.
  auto* symbol = pool_new<srec_symbol>(s.handle);
  auto* copy = static_cast<char*>(mox_alloc(s.handle, name.length() + 1));
  if (symbol == nullptr || copy == nullptr) return false;
  // Guarded because an empty buffer has null text.
  if (name.length() != 0) std::memcpy(copy, name.text(), name.length());
  copy[name.length()] = '\0';
  *symbol = {nullptr, copy, value};
  (s.data->symbol_tail != nullptr ? s.data->symbol_tail->next : s.data->symbols) = symbol;
  s.data->symbol_tail = symbol;
  // symbol_count sizes both srec_symbol_table_bound and srec_read_symbol_table.
  ++s.handle->symbol_count;
  return true;
}

// One definition starting at `c`: a name, blanks, an optional '$' and hex digits. On return
// `c` holds the character after the value.
[[nodiscard]] bool read_definition(srec_scan& s, int& c) {
  name_buffer name;
  // Every character up to white space, '$' and digits included, goes into the name.
  for (; c >= 0 && !ends_name(c); c = s.window.next())
    if (!name.append(static_cast<char>(c))) return false;
  while (is_blank(c)) c = s.window.next();
  if (c == '$') c = s.window.next();
  mox_vma value = 0;
  // Digits build the value four bits at a time: "2A" gives 0x2A. With no digits the value is 0, as
  // for "none" in " none\r\n".
  for (; is_hex_digit(c); c = s.window.next()) value = value << 4 | hex_value(static_cast<std::uint8_t>(c));
  // The end came inside a definition: a failed window has already set its error, and otherwise the
  // file was cut short.
  if (c < 0) return s.window.failed() ? false : truncated();
  // "$12x" stops here at the 'x'.
  if (!is_white(c)) return report_unexpected(s, static_cast<std::uint8_t>(c));
  // `c` is handed back, so read_symbol_line sees the white space after the value.
  return add_symbol(s, name, value);
}

// The rest of a line that began with a space: symbol definitions up to the line's end.
[[nodiscard]] bool read_symbol_line(srec_scan& s) {
  // Called with the line's leading space already consumed.
  int c = s.window.next();
  for (;;) {
    while (is_blank(c)) c = s.window.next();
    if (c < 0) return s.window.failed() ? false : truncated();
    // Only '\n' counts lines. On '\r' this returns, and the main loop counts the '\n' that
    // follows, so "\r\n" is counted once.
    if (c == '\n') ++s.line;
    if (c == '\r' || c == '\n') return true;
    // A \v or \f here starts an empty name, which read_definition then refuses, as in " \fmain".
    if (!read_definition(s, c)) return false;
  }
}

// Skips a "$$" delimiter line of a listing; reaching the end before its '\n' means the file was
// cut short.
[[nodiscard]] bool skip_line(srec_scan& s) {
  for (int c = s.window.next();; c = s.window.next()) {
    if (c < 0) return s.window.failed() ? false : truncated();
    if (c == '\n') {
      ++s.line;
      return true;
    }
  }
}

// How the fast pass reads S-record data records: the 'S', the type and the two digits of the
// count fix a record's shape; the address is the first bytes of the sum, which starts from the
// count and is one's complemented by the checksum.
struct srec_data_records {
  // The lead is 'S', the type and the two count digits.
  static constexpr std::size_t lead_length = 4;
  static constexpr std::uint32_t lead_mask = 0xFFFFFFFF;
  static constexpr std::size_t digits_at = 4;
  // The sum of all counted bytes, checksum included, has the low byte 0xFF when the checksum
  // matches.
  static constexpr unsigned good_sum = 0xFF;
  // 16 data bytes behind an address of 2, 3 or 4 bytes, and the checksum.
  using lengths = common_record_lengths<16 + 3, 16 + 4, 16 + 5>;

  // `at` points at the record's 'S'.
  [[nodiscard]] static std::optional<data_record_shape> shape_of(const std::uint8_t* at) {
    const srec_kind kind = kind_of(at[1]);
    const unsigned high = hex_digit_values[at[2]];
    const unsigned low = hex_digit_values[at[3]];
    // A count digit whose table value has 0x10 set is refused. Leads that are not 'S' and records
    // that are not data are left to the character-by-character loop.
    if (at[0] != 'S' || !kind.data || ((high | low) & 0x10) != 0) return std::nullopt;
    const unsigned count = high << 4 | low;
    if (count < kind.min_count) return std::nullopt;
    // The record text is 4 lead characters plus 2 per counted byte, so S1 with count 0x13 spans 4
    // + 38 = 42 characters.
    return data_record_shape{4 + 2 * std::size_t{count}, count, count, kind.address_bytes};
  }
  [[nodiscard]] static std::optional<data_record_data> data_of(std::uint64_t head, const data_record_shape& shape) {
    // The byte swap puts the first decoded byte in the top bits, and the shift keeps only the
    // address bytes (48 bits for S1, leaving 16). The data size is the count minus the address and
    // the checksum.
    return data_record_data{__builtin_bswap64(head) >> (64 - 8 * shape.address_bytes),
                            shape.pairs - 1 - shape.address_bytes};
  }
};

// One loop serves both kinds of target. The fast variant first lets pass_data_records consume runs
// of data records, then reads the next character itself.
template <record_scan scan>
[[nodiscard]] bool srec_scan_file(mox* handle, srec_data* data) {
  text_window window(handle);
  if (!window.start(0)) return false;
  srec_scan s{handle, data, window, 1, nullptr};
  srec_record record;
  for (;;) {
    if constexpr (scan == record_scan::fast) pass_data_records<srec_data_records>(window, s.line, s.current, 0);
    const int c = window.next();
    // A file that ends without a termination record is accepted; only a read failure fails the
    // scan.
    if (c < 0) return !window.failed();
    if (c == '\r') continue;
    if (c == '\n') {
      ++s.line;
      continue;
    }
    if (c == 'S') {
      const step next = scan_record(s, record);
      if (next != step::go_on) return next == step::done;
      continue;
    }
    // Any line that is not a record ends the current run.
    s.current = nullptr;
    // '$' lines, a listing's delimiters, are skipped whole; lines led by a space hold definitions;
    // any other character is refused.
    if (c == '$' && !skip_line(s)) return false;
    if (c == ' ' && !read_symbol_line(s)) return false;
    if (c != '$' && c != ' ') return report_unexpected(s, static_cast<std::uint8_t>(c));
  }
}

[[nodiscard]] srec_data* new_srec_data(mox* handle) {
  auto* data = pool_new<srec_data>(handle);
  if (data == nullptr) return nullptr;
  // Writer defaults of S1 records with 16 data bytes; raise_record_type and
  // srec_set_output_options may change them.
  data->record_type = 1;
  data->max_data_bytes = DEFAULT_MAX_DATA_BYTES;
  return data;
}

template <record_scan scan>
[[nodiscard]] mox_cleanup_fn recognise_with_scan(mox* handle) {
  srec_data* data = new_srec_data(handle);
  if (data == nullptr) return nullptr;
  // Attached before the scan and detached on failure, so a refused handle keeps no format data, as
  // the tests check.
  handle->format_data = data;
  if (!srec_scan_file<scan>(handle, data)) {
    handle->format_data = nullptr;
    mox_release(handle, data);
    return nullptr;
  }
  // The flag follows what was read, not the target's mask: a file with no definitions leaves it
  // clear.
  if (data->symbols != nullptr) handle->flags |= MOX_HAS_SYMBOLS;
  // A non-null cleanup reports success.
  return generic_noop_cleanup;
}

template <record_scan scan>
[[nodiscard]] mox_cleanup_fn srec_recognise_object(mox* handle) {
  std::array<std::uint8_t, 4> head;
  // A file shorter than 4 bytes fails here; the tests expect MOX_ERR_FILE_TRUNCATED.
  if (!mox_read_at(handle, 0, head.data(), head.size())) return nullptr;
  // The type must be a hex digit too, so "S1G0" is refused as the wrong format.
  if (head[0] != 'S' || !is_hex_digit(head[1]) || !is_hex_digit(head[2]) || !is_hex_digit(head[3])) {
    mox_set_error(MOX_ERR_WRONG_FORMAT);
    return nullptr;
  }
  return recognise_with_scan<scan>(handle);
}

template <record_scan scan>
[[nodiscard]] mox_cleanup_fn symbolsrec_recognise_object(mox* handle) {
  std::array<std::uint8_t, 2> head;
  if (!mox_read_at(handle, 0, head.data(), head.size())) return nullptr;
  // Only the "$$" that opens a listing is checked here; everything after it is left to the scan.
  if (head[0] != '$' || head[1] != '$') {
    mox_set_error(MOX_ERR_WRONG_FORMAT);
    return nullptr;
  }
  return recognise_with_scan<scan>(handle);
}

// Decodes the data records of a section, from its first record on, into `out`.
[[nodiscard]] bool srec_decode_section(mox* handle, const mox_section* section, std::uint8_t* out) {
  text_window window(handle);
  // Starts at the 'S' of the run's first record, saved as `mark` while scanning.
  if (!window.start(static_cast<std::uint64_t>(section->file_pos))) return false;
  mox_size_type done = 0;
  std::array<std::uint8_t, 2 * 255> text;
  for (;;) {
    const int c = window.next();
    if (c < 0) {
      if (window.failed()) return false;
      break;
    }
    if (c == '\r' || c == '\n') continue;
    if (c != 'S') return bad_value();
    if (!window.take(text.data(), 3)) return false;
    // The scan has already checked these digits.
    MOX_ASSERT(is_hex_digit(text[1]) && is_hex_digit(text[2]));
    const srec_kind kind = kind_of(text[0]);
    const unsigned count = hex_byte(&text[1]);
    if (!window.take(text.data(), 2 * count)) return false;
    mox_vma address = 0;
    // The address digits lead the counted bytes; `i < count` stops a short record from being read
    // past its end.
    for (unsigned i = 0; i < kind.address_bytes && i < count; ++i) address = address << 8 | hex_byte(&text[2 * i]);
    // The run ends at the end of the file, at any record that is not data (S4 included), at a
    // count below the minimum, or at a jump in address.
    if (!kind.data || count < kind.min_count || address != section->vma + done) break;
    const unsigned size = count - 1 - kind.address_bytes;
    // Data beyond the section's recorded size means the file no longer matches what the scan
    // found.
    if (size > section->size - done) return bad_value();
    for (unsigned i = 0; i < size; ++i) out[done++] = static_cast<std::uint8_t>(hex_byte(&text[2 * (kind.address_bytes + i)]));
  }
  // Fewer bytes than the section's size also fail, for example a run ended early by an S4 record.
  return done == section->size ? true : bad_value();
}

[[nodiscard]] bool srec_read_section_contents(mox* handle, mox_section* section, void* buffer, mox_file_ptr offset,
                                mox_size_type count) {
  // Zero bytes need no decoding.
  if (count == 0) return true;
  // srec_decode_section is handed to text_read_decoded as the decoder for the whole section.
  return text_read_decoded(handle, section, buffer, offset, count, srec_decode_section);
}

[[nodiscard]] std::int64_t srec_symbol_table_bound(mox* handle) {
  // One pointer per symbol plus the null terminator, computed in 64 bits so that a count of
  // UINT32_MAX cannot wrap.
  return static_cast<std::int64_t>((std::uint64_t{handle->symbol_count} + 1) * sizeof(mox_symbol*));
}

[[nodiscard]] std::int64_t srec_read_symbol_table(mox* handle, mox_symbol** table) {
  auto* data = static_cast<srec_data*>(handle->format_data);
  const std::uint32_t count = handle->symbol_count;
  // Built once; later calls reuse the array, so the returned pointers stay the same.
  if (data != nullptr && data->symbol_records == nullptr && count != 0) {
    auto* records = pool_new_array<mox_symbol>(handle, count);
    if (records == nullptr) return -1;
    std::uint32_t i = 0;
    for (const srec_symbol* s = data->symbols; s != nullptr && i < count; s = s->next, ++i)
      records[i] = {handle, s->name, s->value, MOX_SYM_GLOBAL, &mox_abs_section, {}};
    data->symbol_records = records;
  }
  for (std::uint32_t i = 0; i < count; ++i) table[i] = &data->symbol_records[i];
  // The table must hold count + 1 pointers, as srec_symbol_table_bound reports.
  table[count] = nullptr;
  return count;
}

// Writing.

[[nodiscard]] bool srec_create_object(mox* handle) {
  srec_data* data = new_srec_data(handle);
  if (data == nullptr) return false;
  handle->format_data = data;
  return true;
}

// The smallest record type whose addresses reach `last`; records never get narrower.
void raise_record_type(srec_data* data, mox_vma last) {
  if (data->force_s3) {
    data->record_type = 3;
    return;
  }
  // Addresses up to 0xFFFF fit S1; the type stays whatever earlier sections raised it to.
  if (last <= 0xFFFF) return;
  // A last address of 0x10000 gives 2 while the type is 1 or 2, and 0x1000000 gives 3; once 3, it
  // stays 3.
  data->record_type = last <= 0xFFFFFF && data->record_type <= 2 ? 2 : 3;
}

[[nodiscard]] bool srec_write_section_contents(mox* handle, mox_section* section, const void* bytes, mox_file_ptr offset,
                                 mox_size_type count) {
  const mox_section_flags loaded = MOX_SEC_ALLOCATED | MOX_SEC_LOADED;
  // Only sections that are both allocated and loaded are written; a .bss-like section without the
  // loaded flag is skipped.
  if (count == 0 || (section->flags & loaded) != loaded) return true;
  auto* data = static_cast<srec_data*>(handle->format_data);
  const unsigned octets = mox_section_octets_per_byte(handle, section);
  const auto at = static_cast<mox_vma>(offset);
  // Last byte's address: lma 0xFFFF, offset 0, count 2 and one octet per byte give 0x10000, which
  // raises the type to 2. The type applies to every record at write time, so earlier pieces get
  // the widest type too.
  raise_record_type(data, section->lma + (at + count) / octets - 1);
  // Only queued here, because the record type is final only once every section has been seen.
  return text_queue_piece(handle, data->pieces, section->lma + at / octets, bytes, count);
}

[[nodiscard]] unsigned address_bytes_of(unsigned type) {
  // S0, S1, S5, S9 and any other type carry 2 address bytes.
  if (type == 2 || type == 8) return 3;
  if (type == 3 || type == 7) return 4;
  return 2;
}

void put_record(text_sink& out, unsigned type, mox_vma address, const std::uint8_t* bytes, unsigned length) {
  const unsigned width = address_bytes_of(type);
  // The count covers address, data and checksum: an S9 with no data has 2 + 0 + 1 = 3.
  const unsigned count = width + length + 1;
  unsigned sum = count;
  out.put_char('S');
  out.put_char(upper_hex_digits[type]);
  out.put_hex_byte(count);
  // The address goes out most significant byte first.
  for (unsigned i = width; i-- > 0;) {
    const auto byte = static_cast<unsigned>((address >> (8 * i)) & 0xFF);
    out.put_hex_byte(byte);
    sum += byte;
  }
  for (unsigned i = 0; i < length; ++i) {
    out.put_hex_byte(bytes[i]);
    sum += bytes[i];
  }
  // For S9 at address 0 the sum is 3 and the checksum 0xFC, giving "S9030000FC".
  out.put_hex_byte(~sum & 0xFF);
  out.put("\r\n", 2);
}

// The listing "symbolsrec" puts in front of the records.
void put_symbol_listing(mox* handle, text_sink& out) {
  mox_symbol** symbols = handle->output_symbols;
  // Without output symbols nothing is listed, not even the "$$" lines.
  if (symbols == nullptr || handle->symbol_count == 0) return;
  out.put("$$ ");
  out.put(handle->file_name);
  out.put("\r\n");
  // Stops at symbol_count or at a null entry, whichever comes first.
  for (std::uint32_t i = 0; i < handle->symbol_count && symbols[i] != nullptr; ++i) {
    const mox_symbol* symbol = symbols[i];
    const mox_section* section = _mox_output_section_of(handle, symbol);
    // Local labels, debugging symbols and symbols with no output section are left out.
    if (handle->target->is_local_label(handle, symbol->name) || (symbol->flags & MOX_SYM_DEBUGGING) != 0 ||
        section == nullptr)
      continue;
    char value[32];
    // Values are made absolute by adding the section's lma: main at 0x10 in a section at 0x100 is
    // listed as $110. The 32 bytes hold " $", up to 16 hex digits and "\r\n".
    std::snprintf(value, sizeof value, " $%llx\r\n", static_cast<unsigned long long>(symbol->value + section->lma));
    out.put("  ");
    out.put(symbol->name);
    out.put(value);
  }
  // The closing delimiter; the reader skips it as a '$' line.
  out.put("$$ \r\n");
}

[[nodiscard]] bool srec_write(mox* handle, bool with_symbols) {
  const auto* data = static_cast<const srec_data*>(handle->format_data);
  text_sink out(handle);
  if (with_symbols) put_symbol_listing(handle, out);
  const std::size_t name_length = std::strlen(handle->file_name);
  // The S0 header has address 0 and the first 40 bytes of the file name as its data.
  put_record(out, 0, 0, reinterpret_cast<const std::uint8_t*>(handle->file_name),
             static_cast<unsigned>(name_length < 40 ? name_length : 40));
  const unsigned type = data->record_type;
  unsigned chunk = data->max_data_bytes == 0 ? 1 : data->max_data_bytes;
  // Keeps the count within one byte: S1 gives 2 + 252 + 1, S2 gives 3 + 251 + 1 and S3 gives 4 +
  // 250 + 1, each exactly 255.
  if (chunk > 253 - type) chunk = 253 - type;
  for (const text_piece* p = data->pieces.head; p != nullptr; p = p->next) {
    for (mox_size_type done = 0; done < p->size;) {
      // With a chunk of 16, a 20-byte piece gives one record of 16 bytes and one of 4 at address +
      // 16.
      const auto now = static_cast<unsigned>(p->size - done < chunk ? p->size - done : chunk);
      put_record(out, type, p->address + done, p->data + done, now);
      done += now;
    }
  }
  // 10 minus the data type gives the matching termination; it has no data and carries the entry
  // address.
  put_record(out, 10 - type, handle->entry_address, nullptr, 0);
  return out.finish();
}

[[nodiscard]] bool srec_write_object(mox* handle) {
  return srec_write(handle, false);
}

[[nodiscard]] bool symbolsrec_write_object(mox* handle) {
  return srec_write(handle, true);
}

// The fast and careful flavours share every slot except recognition, which `scan` picks at compile
// time.
consteval mox_target srec_target(const char* name, mox_flagword handle_flags, record_scan scan) {
  mox_target t = generic_target(name, MOX_FLAVOUR_SREC, MOX_UNKNOWN_ENDIAN);
  t.handle_flags_mask = handle_flags;
  t.section_flags_mask = 0x173;
  t.recognise_as[MOX_FORMAT_OBJECT] =
      scan == record_scan::fast ? srec_recognise_object<record_scan::fast> : srec_recognise_object<record_scan::careful>;
  t.create_as[MOX_FORMAT_OBJECT] = srec_create_object;
  t.finish_output_as[MOX_FORMAT_OBJECT] = srec_write_object;
  t.read_section_contents = srec_read_section_contents;
  t.symbol_table_bound = srec_symbol_table_bound;
  t.read_symbol_table = srec_read_symbol_table;
  t.set_arch_and_machine = text_set_arch_and_machine;
  t.write_section_contents = srec_write_section_contents;
  return t;
}

consteval mox_target symbolsrec_target(record_scan scan) {
  // The same as srec, except that files are recognised by their leading "$$" and written with the
  // listing.
  mox_target t = srec_target("symbolsrec", MOX_EXECUTABLE | MOX_HAS_SYMBOLS, scan);
  t.recognise_as[MOX_FORMAT_OBJECT] = scan == record_scan::fast ? symbolsrec_recognise_object<record_scan::fast>
                                                                 : symbolsrec_recognise_object<record_scan::careful>;
  t.finish_output_as[MOX_FORMAT_OBJECT] = symbolsrec_write_object;
  return t;
}

}  // namespace

constexpr mox_target srec_vec = srec_target("srec", MOX_EXECUTABLE, record_scan::fast);
constexpr mox_target symbolsrec_vec = symbolsrec_target(record_scan::fast);
// The careful targets share their names with the fast ones.
constexpr mox_target srec_careful_vec = srec_target("srec", MOX_EXECUTABLE, record_scan::careful);
constexpr mox_target symbolsrec_careful_vec = symbolsrec_target(record_scan::careful);
static_assert(all_slots_filled(srec_vec) && all_slots_filled(symbolsrec_vec));
static_assert(all_slots_filled(srec_careful_vec) && all_slots_filled(symbolsrec_careful_vec));

bool srec_set_output_options(mox* handle, unsigned max_data_bytes, bool force_s3) {
  auto* data = static_cast<srec_data*>(handle->format_data);
  // format_data exists only once the handle has been created as an object. Only srec_vec and
  // symbolsrec_vec are accepted, so a handle on either careful target is refused.
  if (data == nullptr || handle->format != MOX_FORMAT_OBJECT ||
      (handle->target != &srec_vec && handle->target != &symbolsrec_vec)) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return false;
  }
  // 0 is stored as given; srec_write writes it as 1.
  data->max_data_bytes = max_data_bytes;
  data->force_s3 = force_s3;
  // Setting force_s3 moves to S3 at once; clearing it leaves the current type as it is.
  if (force_s3) data->record_type = 3;
  return true;
}

}  // namespace libmox
