// Size reports of handles: the Berkeley and ZOT one-line layouts, the System V table and the totals line.
#include "tool/report.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>

#include "lib/mox.h"
#include "tool/tool_support.h"

using namespace libmox;

namespace {

// The longest number is a 64-bit value in octal with its leading 0: 23 characters.
using number_text = std::array<char, 24>;

// Reports print a handful of numbers per line for thousands of files, so numbers are formatted
// here rather than through a formatted print each.

// Writes the digits of `value` in `base` (8, 10 or 16, lower case) so that they end just before
// `end`; returns where they begin. A constant base divides by multiplying.
template <unsigned base>
char* put_digits_in(char* end, std::uint64_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  do {
    *--end = digits[value % base];
    value /= base;
  } while (value != 0);
  return end;
}

char* put_digits(char* end, std::uint64_t value, unsigned base) {
  if (base == 8) return put_digits_in<8>(end, value);
  if (base == 16) return put_digits_in<16>(end, value);
  return put_digits_in<10>(end, value);
}

// The number as format_number writes it, ending just before `end`; returns where it begins.
char* put_number(char* end, size_radix radix, std::uint64_t value) {
  char* first = nullptr;
  switch (radix) {
    case RADIX_OCTAL:
      first = put_digits_in<8>(end, value);
      *--first = '0';
      break;
    case RADIX_HEX:
      first = put_digits_in<16>(end, value);
      *--first = 'x';
      *--first = '0';
      break;
    case RADIX_DECIMAL:
      first = put_digits_in<10>(end, value);
      break;
  }
  return first;
}

int format_number(size_radix radix, std::uint64_t value, number_text& text) {
  char* const end = text.data() + text.size() - 1;
  *end = '\0';
  const char* first = put_number(end, radix, value);
  const auto length = static_cast<int>(end - first);
  std::memmove(text.data(), first, static_cast<std::size_t>(length) + 1);
  return length;
}

void put_text(const char* text, std::size_t length) { std::fwrite(text, 1, length, stdout); }

void put_text(const char* text) { std::fputs(text, stdout); }

// Like "%*s": spaces up to `width` columns, never cutting the text.
void put_right_aligned(int width, const char* text, int length) {
  static constexpr char spaces[] = "                                ";
  constexpr int chunk = static_cast<int>(sizeof spaces - 1);
  for (int pad = width - length; pad > 0; pad -= chunk)
    put_text(spaces, static_cast<std::size_t>(std::min(pad, chunk)));
  put_text(text, static_cast<std::size_t>(length));
}

// A one-line report, collected so that it goes out in one write. Every number field is at most
// 23 characters and at most 10 columns wide, so the numbers always fit; a name that does not fit
// goes out on its own after what was collected before it.
class sums_text {
 public:
  sums_text() = default;
  sums_text(const sums_text&) = delete;
  sums_text& operator=(const sums_text&) = delete;
  // Like "%*s" with the number in the run's radix.
  void number(size_radix radix, int width, std::uint64_t value) {
    field_text text;
    text.fill(' ');
    char* const end = text.data() + field_room;
    append_field(width, end, put_number(end, radix, value));
  }
  // Like "%7llu" (base 10), "%7llo" (base 8) or "%7llx" (base 16): no radix prefix.
  void plain_number(std::uint64_t value, unsigned base) {
    field_text text;
    text.fill(' ');
    char* const end = text.data() + field_room;
    append_field(7, end, put_digits(end, value, base));
  }
  void separator(char c) { bytes_[used_++] = c; }
  void name(const char* text) {
    const std::size_t length = std::strlen(text);
    if (length > bytes_.size() - used_) {
      write();
      put_text(text, length);
      return;
    }
    std::memcpy(bytes_.data() + used_, text, length);
    used_ += length;
  }
  void write() {
    put_text(bytes_.data(), used_);
    used_ = 0;
  }

 private:
  // A field is formatted at the end of the first half of a blank buffer and copied out a fixed
  // field_room bytes at a time, padding included: a copy of constant size is a few moves, where
  // one of the field's own length would be a library call. What lands past the field is
  // overwritten by the next one or never written out.
  static constexpr std::size_t field_room = 32;
  using field_text = std::array<char, 2 * field_room>;
  void append_field(int width, const char* end, const char* first) {
    const auto length = std::max(static_cast<std::size_t>(width), static_cast<std::size_t>(end - first));
    std::memcpy(bytes_.data() + used_, end - length, field_room);
    used_ += length;
  }
  // The five fields and five separators of a row take at most 5 * 24 bytes, so every field's
  // copy stays inside. Left unset: only the bytes before used_ are ever read.
  std::array<char, 512> bytes_;
  std::size_t used_ = 0;
};

// A System V table's rows, gathered in one buffer and written a block at a time rather than with
// a few calls for each row; a name longer than the buffer goes out in pieces.
class table_text {
 public:
  table_text() = default;
  table_text(const table_text&) = delete;
  table_text& operator=(const table_text&) = delete;
  void text(const char* text, std::size_t length) {
    // Names and numbers are mostly short: a library call each would cost more than the copy.
    if (length <= 32 && bytes_.size() - used_ >= length) {
      copy_short(bytes_.data() + used_, text, length);
      used_ += length;
      return;
    }
    while (length != 0) {
      if (used_ == bytes_.size()) write();
      const std::size_t step = std::min(length, bytes_.size() - used_);
      std::memcpy(bytes_.data() + used_, text, step);
      used_ += step;
      text += step;
      length -= step;
    }
  }
  void spaces(std::size_t count) {
    // Writing a whole run of blanks and keeping `count` of them costs a few stores, not a loop.
    if (count <= blank_run && bytes_.size() - used_ >= blank_run) {
      std::memset(bytes_.data() + used_, ' ', blank_run);
      used_ += count;
      return;
    }
    while (count != 0) {
      if (used_ == bytes_.size()) write();
      const std::size_t step = std::min(count, bytes_.size() - used_);
      std::memset(bytes_.data() + used_, ' ', step);
      used_ += step;
      count -= step;
    }
  }
  // Like "%-*s".
  void left_aligned(int width, const char* text) {
    const std::size_t length = std::strlen(text);
    this->text(text, length);
    if (width > 0 && static_cast<std::size_t>(width) > length) spaces(static_cast<std::size_t>(width) - length);
  }
  // Like "%*s" with the number in the run's radix.
  void number(size_radix radix, int width, std::uint64_t value) {
    // The digits end in the middle of the array, so that a whole number's worth of bytes can be
    // copied from their start whatever their length, and the surplus is overwritten later.
    std::array<char, 2 * sizeof(number_text)> digits;
    char* const end = digits.data() + sizeof(number_text);
    const char* first = put_number(end, radix, value);
    const auto length = static_cast<int>(end - first);
    if (width > length) spaces(static_cast<std::size_t>(width - length));
    if (bytes_.size() - used_ < sizeof(number_text)) {
      text(first, static_cast<std::size_t>(length));
      return;
    }
    std::memcpy(bytes_.data() + used_, first, sizeof(number_text));
    used_ += static_cast<std::size_t>(length);
  }
  void write() {
    put_text(bytes_.data(), used_);
    used_ = 0;
  }

 private:
  // Up to 32 bytes as two fixed-size copies that overlap in the middle, which the compiler turns
  // into a few loads and stores whatever the length.
  template <std::size_t N>
  static bool copy_pair(char* to, const char* from, std::size_t length) {
    if (length < N) return false;
    std::memcpy(to, from, N);
    std::memcpy(to + length - N, from + length - N, N);
    return true;
  }
  static void copy_short(char* to, const char* from, std::size_t length) {
    if (copy_pair<16>(to, from, length) || copy_pair<8>(to, from, length) || copy_pair<4>(to, from, length)) return;
    for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
  }

  static constexpr std::size_t blank_run = 32;
  std::array<char, 16 * 1024> bytes_;
  std::size_t used_ = 0;
};

struct line_shape {
  int width;
  char separator;
};

line_shape one_line_shape(size_layout layout) {
  if (layout == LAYOUT_ZOT) return {10, ' '};
  return {7, '\t'};
}

void print_one_line_header(const size_settings& settings) {
  if (settings.layout == LAYOUT_ZOT) {
    std::printf("      text       data        bss      total filename\n");
    return;
  }
  if (settings.radix == RADIX_OCTAL) {
    std::printf("   text\t   data\t    bss\t    oct\t    hex\tfilename\n");
    return;
  }
  std::printf("   text\t   data\t    bss\t    dec\t    hex\tfilename\n");
}

// Read-only data is text in the Berkeley layout and data in ours.
void add_section(size_layout layout, const mox_section* section, size_totals& sums) {
  const mox_section_flags flags = section->flags;
  if ((flags & MOX_SEC_ALLOCATED) == 0) return;
  if ((flags & MOX_SEC_CODE) != 0 || (layout == LAYOUT_BERKELEY && (flags & MOX_SEC_READ_ONLY) != 0)) {
    sums.text += section->size;
    return;
  }
  if ((flags & MOX_SEC_HAS_CONTENTS) != 0) {
    sums.data += section->size;
    return;
  }
  sums.bss += section->size;
}

void add_handle_name(const mox* handle, sums_text& line) {
  line.name(handle->file_name);
  if (handle->containing_archive == nullptr) return;
  line.name(" (ex ");
  line.name(handle->containing_archive->file_name);
  line.name(")");
}

void add_sums(const size_settings& settings, const size_totals& sums, sums_text& line) {
  const line_shape shape = one_line_shape(settings.layout);
  const size_radix radix = settings.radix;
  line.number(radix, shape.width, sums.text);
  line.separator(shape.separator);
  line.number(radix, shape.width, sums.data);
  line.separator(shape.separator);
  line.number(radix, shape.width, sums.bss);
  line.separator(shape.separator);
  const std::uint64_t total = sums.text + sums.data + sums.bss;
  if (settings.layout == LAYOUT_ZOT) {
    line.number(radix, shape.width, total);
  } else {
    // The sum column stays decimal (or octal) whatever the radix of the others.
    line.plain_number(total, radix == RADIX_OCTAL ? 8 : 10);
    line.separator('\t');
    line.plain_number(total, 16);
  }
  line.separator(shape.separator);
}

// Common symbols get a row of their own, and the absolute and undefined sections hold no bytes.
bool in_sysv_table(const mox_section* section) {
  return section->flags != 0 && !mox_is_abs_section(section) && (section->flags & MOX_SEC_COMMON) == 0 &&
         !mox_is_und_section(section);
}

struct sysv_widths {
  int name = 0;
  int size = 0;
  int address = 0;
};

int name_length(const char* name) { return static_cast<int>(std::min<std::size_t>(std::strlen(name), INT_MAX)); }

sysv_widths measure_sysv_columns(const size_settings& settings, mox* handle, std::uint64_t common_bytes) {
  sysv_widths widths;
  std::uint64_t total = 0;
  std::uint64_t largest_address = 0;
  for_each_section(handle, [&](mox*, mox_section* section) {
    if (!in_sysv_table(section)) return;
    widths.name = std::max(widths.name, name_length(section->name));
    total += section->size;
    largest_address = std::max(largest_address, section->vma);
  });
  if (settings.common) {
    widths.name = std::max(widths.name, name_length("*COM*"));
    total += common_bytes;
  }
  number_text text;
  widths.address = std::max(format_number(settings.radix, largest_address, text), name_length("addr"));
  widths.size = std::max(format_number(settings.radix, total, text), name_length("size"));
  return widths;
}

// Relocatable objects only: in a linked file the common symbols already have their place in bss.
bool may_have_common_symbols(const mox* handle) {
  return (handle->flags & MOX_HAS_SYMBOLS) != 0 && (handle->flags & (MOX_EXECUTABLE | MOX_DYNAMIC)) == 0;
}

bool is_common_symbol(const mox_symbol* symbol) {
  return symbol != nullptr && symbol->section != nullptr && (symbol->section->flags & MOX_SEC_COMMON) != 0 &&
         (symbol->flags & MOX_SYM_SECTION) == 0;
}

// The sizes of the common symbols, read through the library; the process ends when they cannot be read.
// The symbols are visited a window at a time instead of being read into one table: a table that
// claims millions of entries must not take many times its size on disk in memory.
std::uint64_t count_common_bytes(mox* handle) {
  if (!may_have_common_symbols(handle)) return 0;
  if (mox_symbol_table_bound(handle) < 0) tool_library_fatal(handle->file_name);
  std::uint64_t common_bytes = 0;
  const std::int64_t count = for_each_symbol(handle, [&common_bytes](mox*, const mox_symbol* symbol) {
    if (is_common_symbol(symbol)) common_bytes += symbol->value;
  });
  if (count < 0) tool_library_fatal(handle->file_name);
  return common_bytes;
}

}  // namespace

void size_report::print_number(int width, std::uint64_t value) const {
  number_text text;
  const int length = format_number(settings_.radix, value, text);
  put_right_aligned(width, text.data(), length);
}

void size_report::print_sums(const size_totals& sums) const {
  sums_text line;
  add_sums(settings_, sums, line);
  line.write();
}

void size_report::print_one_line(mox* handle, std::uint64_t common_bytes) {
  size_totals sums;
  const size_layout layout = settings_.layout;
  // The list is walked directly: a call through the visitor for each of tens of thousands of
  // sections would cost more than adding its size.
  for (const mox_section* section = handle->sections; section != nullptr; section = section->next)
    add_section(layout, section, sums);
  sums.bss += common_bytes;
  if (one_line_rows_ == 0) print_one_line_header(settings_);
  ++one_line_rows_;
  if (settings_.totals) {
    totals_.text += sums.text;
    totals_.data += sums.data;
    totals_.bss += sums.bss;
  }
  sums_text line;
  add_sums(settings_, sums, line);
  add_handle_name(handle, line);
  line.write();
}

void size_report::print_sysv_table(mox* handle, std::uint64_t common_bytes) const {
  const sysv_widths widths = measure_sysv_columns(settings_, handle, common_bytes);
  const size_radix radix = settings_.radix;
  table_text table;
  auto add_row = [&table, &widths, radix](const char* name, std::uint64_t size, std::uint64_t address) {
    table.left_aligned(widths.name, name);
    table.text("   ", 3);
    table.number(radix, widths.size, size);
    table.text("   ", 3);
    table.number(radix, widths.address, address);
    table.text("\n", 1);
  };
  // Two spaces after the name and before any " (ex ...)"; the colon comes last.
  std::printf("%s  ", handle->file_name);
  if (handle->containing_archive != nullptr) std::printf(" (ex %s)", handle->containing_archive->file_name);
  std::printf(":\n%-*s   %*s   %*s\n", widths.name, "section", widths.size, "size", widths.address, "addr");
  std::uint64_t total = 0;
  for_each_section(handle, [&](mox*, mox_section* section) {
    if (!in_sysv_table(section)) return;
    total += section->size;
    add_row(section->name, section->size, section->vma);
  });
  if (settings_.common) {
    total += common_bytes;
    add_row("*COM*", common_bytes, 0);
  }
  table.left_aligned(widths.name, "Total");
  table.text("   ", 3);
  table.number(radix, widths.size, total);
  table.text("\n\n", 2);
  table.write();
}

void size_report::print_handle(mox* handle) {
  const std::uint64_t common_bytes = settings_.common ? count_common_bytes(handle) : 0;
  if (settings_.layout == LAYOUT_SYSV) {
    print_sysv_table(handle, common_bytes);
    return;
  }
  print_one_line(handle, common_bytes);
}

void size_report::print_totals_line() const {
  print_sums(totals_);
  put_text("(TOTALS)\n");
}
