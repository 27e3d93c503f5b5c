// The read window, the output queue and the record writer shared by the text formats.
#include "lib/formats/text/hex_text.h"

#include <cstdio>
#include <cstring>

#include "lib/core/bytes.h"
#include "lib/core/error.h"
#include "lib/core/helpers.h"

namespace libmox {

// A printable byte is shown as itself; any other byte as a backslash and three octal digits, so a
// line feed (10) shows as "\012". The zeroed struct leaves the one-character form terminated.
shown_character show_character(std::uint8_t c) {
  shown_character shown{};
  if (is_printable_ascii(c)) {
    shown.text[0] = static_cast<char>(c);
    return shown;
  }
  std::snprintf(shown.text, sizeof shown.text, "\\%03o", static_cast<unsigned>(c));
  return shown;
}

// Returns 0 when every character in the range is a hex digit.
std::uint8_t first_non_hex(const std::uint8_t* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i)
    if (!is_hex_digit(text[i])) return text[i];
  return 0;
}

text_window::~text_window() {
  mox_heap_free(buffer_);
}

bool text_window::start(std::uint64_t offset) {
  if (buffer_ == nullptr) {
    // The buffer is allocated once, with HEX_RUN_SLACK bytes past the window for loads that read
    // beyond the last byte.
    buffer_ = static_cast<std::uint8_t*>(mox_heap_alloc(WINDOW_SIZE + HEX_RUN_SLACK));
    if (buffer_ == nullptr) return false;
  }
  pos_ = len_ = 0;
  base_ = offset;
  state_ = state::reading;
  // On a failed seek the window is left broken, so every later fill fails at once.
  if (mox_seek(handle_, static_cast<std::int64_t>(offset), MOX_SEEK_SET) == 0) return true;
  state_ = state::broken;
  return false;
}

// Always returns false, so callers can return its result straight away.
bool text_window::stop(state why) {
  state_ = why;
  if (why == state::ended) mox_set_error(MOX_ERR_FILE_TRUNCATED);
  // A broken stop restores the error saved from the failed read, so that error is what the caller
  // sees.
  if (why == state::broken && pending_error_ != MOX_ERR_NONE) _mox_restore_error(static_cast<mox_error>(pending_error_));
  return false;
}

// A short read that reports the end of the file, or an error, is the last one: its bytes are used
// first and the outcome is reported on the following call. A short read that reports nothing is
// what the byte layer gives at the end of an archive member: there the next read decides (it is
// refused as "invalid operation", which is not the end of a file).
bool text_window::fill() {
  // The call after the last window reports how it ended: the end of the file when no error was
  // kept, otherwise the kept error.
  if (state_ == state::last_window) return stop(pending_error_ == MOX_ERR_NONE ? state::ended : state::broken);
  if (state_ != state::reading) return false;
  // base_ moves past the bytes of the window just used, so it stays the file offset of buffer_[0].
  base_ += len_;
  pos_ = len_ = 0;
  // The caller's error is saved and cleared so the read's own error can be seen, then put back.
  const mox_error before = mox_get_error();
  mox_set_error(MOX_ERR_NONE);
  const std::int64_t got = mox_read(buffer_, WINDOW_SIZE, handle_);
  const mox_error error = mox_get_error();
  _mox_restore_error(before);
  if (got < 0) {
    pending_error_ = error;
    return stop(state::broken);
  }
  len_ = static_cast<std::size_t>(got);
  // Vector decoding may load bytes past the last one read; they are ignored, but defined.
  std::memset(buffer_ + len_, 0, HEX_RUN_SLACK);
  // A stream that has nothing more and says nothing has ended all the same.
  if (len_ == 0 && error == MOX_ERR_NONE) return stop(state::ended);
  // A short read that came with an error is kept as the last window. A truncation is treated as a
  // plain end, so the next call reports FILE_TRUNCATED through the ended path.
  if (len_ < WINDOW_SIZE && error != MOX_ERR_NONE) {
    pending_error_ = error == MOX_ERR_FILE_TRUNCATED ? MOX_ERR_NONE : error;
    state_ = state::last_window;
  }
  // An empty read that carried an error reaches here in the last-window state, so the recursive
  // call reports the outcome at once.
  if (len_ == 0) return fill();
  return true;
}

// Leaves the position just after the mark and returns the mark, or returns -1 when the stream ends
// first.
int text_window::skip_to(std::uint8_t mark) {
  for (;;) {
    if (pos_ == len_ && !fill()) return -1;
    const void* found = std::memchr(buffer_ + pos_, mark, len_ - pos_);
    if (found != nullptr) {
      pos_ = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - buffer_) + 1;
      return mark;
    }
    // No mark in this window: all of it is consumed and the next one is read.
    pos_ = len_;
  }
}

// Copies across as many refills as needed; on false, the bytes already copied stay in `out`.
bool text_window::take(std::uint8_t* out, std::size_t count) {
  while (count != 0) {
    if (pos_ == len_ && !fill()) return false;
    const std::size_t step = len_ - pos_ < count ? len_ - pos_ : count;
    std::memcpy(out, buffer_ + pos_, step);
    pos_ += step;
    out += step;
    count -= step;
  }
  return true;
}

// Copies the data into handle memory and keeps the queue in rising address order. A piece at or
// above the tail's address is appended without a walk. Any other piece walks from the head and
// goes before the first piece whose address is not lower; the walk always stops, because the
// tail's address is higher.
bool text_queue_piece(mox* handle, text_piece_queue& queue, mox_vma address, const void* data,
                      mox_size_type count) {
  auto* piece = pool_new<text_piece>(handle);
  if (piece == nullptr) return false;
  auto* copy = static_cast<std::uint8_t*>(mox_alloc(handle, count));
  if (copy == nullptr) return false;
  std::memcpy(copy, data, count);
  *piece = {nullptr, copy, address, count};
  if (queue.tail == nullptr || address >= queue.tail->address) {
    (queue.tail != nullptr ? queue.tail->next : queue.head) = piece;
    queue.tail = piece;
    return true;
  }
  text_piece** link = &queue.head;
  while ((*link)->address < address) link = &(*link)->next;
  piece->next = *link;
  *link = piece;
  return true;
}

namespace {
constexpr std::size_t SINK_SIZE = 64 * 1024;
}  // namespace

text_sink::~text_sink() {
  mox_heap_free(buffer_);
}

// A short write marks the sink broken, after which puts and flushes do nothing. The buffered count
// is reset either way.
void text_sink::flush() {
  if (broken_ || used_ == 0) return;
  if (mox_write(buffer_, used_, handle_) != static_cast<std::int64_t>(used_)) broken_ = true;
  used_ = 0;
}

// The buffer is allocated on the first put, and a failed allocation marks the sink broken. Text
// longer than the free space is split across flushes.
void text_sink::put(const char* text, std::size_t length) {
  if (buffer_ == nullptr && !broken_) {
    buffer_ = static_cast<char*>(mox_heap_alloc(SINK_SIZE));
    if (buffer_ == nullptr) broken_ = true;
  }
  while (length != 0 && !broken_) {
    if (used_ == SINK_SIZE) flush();
    const std::size_t step = SINK_SIZE - used_ < length ? SINK_SIZE - used_ : length;
    std::memcpy(buffer_ + used_, text, step);
    used_ += step;
    text += step;
    length -= step;
  }
}

void text_sink::put(const char* text) {
  put(text, std::strlen(text));
}

void text_sink::put_char(char c) {
  put(&c, 1);
}

// Only the low 8 bits of the value are written, as two upper-case digits.
void text_sink::put_hex_byte(unsigned value) {
  const char pair[2] = {upper_hex_digits[(value >> 4) & 0xF], upper_hex_digits[value & 0xF]};
  put(pair, 2);
}

// Flushes what is left and tells whether every write went through.
bool text_sink::finish() {
  flush();
  return !broken_;
}

bool text_set_arch_and_machine(mox* handle, mox_architecture architecture, std::uint32_t machine) {
  // An unknown architecture is given the unknown entry directly rather than through mox_arch_set.
  if (architecture == MOX_ARCH_UNKNOWN) {
    handle->architecture_entry = &mox_unknown_arch;
    return true;
  }
  return mox_arch_set(handle, architecture, machine);
}

mox_section* text_new_section(mox* handle, mox_vma address, mox_file_ptr file_pos) {
  char name[16];
  // The name is ".sec" followed by one more than the current section count, so a handle with two
  // sections gets ".sec3".
  const int length = std::snprintf(name, sizeof name, ".sec%u", handle->section_count + 1);
  // The name is copied into handle memory so that what is passed on outlives this function's
  // buffer.
  auto* copy = static_cast<char*>(mox_alloc(handle, static_cast<std::uint64_t>(length) + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, name, static_cast<std::size_t>(length) + 1);
  mox_section* section = mox_section_create(handle, copy, MOX_SEC_ALLOCATED | MOX_SEC_LOADED | MOX_SEC_HAS_CONTENTS);
  if (section == nullptr) {
    // A failed creation that set no error is reported as out of memory.
    if (mox_get_error() == MOX_ERR_NONE) mox_set_error(MOX_ERR_NO_MEMORY);
    return nullptr;
  }
  section->vma = section->lma = address;
  section->size = 0;
  section->file_pos = file_pos;
  return section;
}

bool text_read_decoded(mox* handle, mox_section* section, void* buffer, mox_file_ptr offset, mox_size_type count,
                       text_decode_fn decode) {
  // The range is checked against the section size before anything is decoded: offset 7 and count 3
  // in an 8-byte section is refused.
  if (offset < 0 || !range_fits(static_cast<std::uint64_t>(offset), count, section->size)) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return false;
  }
  // The whole section is decoded on the first read and kept in format_data; later reads only copy
  // from it.
  if (section->format_data == nullptr) {
    auto* bytes = static_cast<std::uint8_t*>(mox_alloc(handle, section->size));
    if (bytes == nullptr) return false;
    if (!decode(handle, section, bytes)) {
      // After a failed decode the buffer is released and format_data stays null, so a later read
      // decodes again.
      mox_release(handle, bytes);
      return false;
    }
    section->format_data = bytes;
  }
  // A read of zero bytes copies nothing, though the first such read still decodes the section.
  if (count != 0) std::memcpy(buffer, static_cast<const std::uint8_t*>(section->format_data) + offset, count);
  return true;
}

}  // namespace libmox
