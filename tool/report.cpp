// Size reports of one handle: the Berkeley and ZOT one-line layouts and the System V table.
#include "tool/report.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>

#include "lib/mox.h"
#include "tool/driver.h"
#include "tool/tool_support.h"

using namespace libmox;

int output_rows = 0;
std::uint64_t common_bytes = 0;

namespace {

// The longest number is a 64-bit value in octal with its leading 0: 23 characters.
using number_text = std::array<char, 24>;

int format_number(std::uint64_t value, number_text& text) {
  const auto wide = static_cast<unsigned long long>(value);
  switch (number_radix) {
    case RADIX_OCTAL:
      return std::snprintf(text.data(), text.size(), "0%llo", wide);
    case RADIX_HEX:
      return std::snprintf(text.data(), text.size(), "0x%llx", wide);
    case RADIX_DECIMAL:
      break;
  }
  return std::snprintf(text.data(), text.size(), "%llu", wide);
}

struct line_shape {
  int width;
  const char* separator;
};

line_shape one_line_shape() {
  if (output_layout == LAYOUT_ZOT) return {10, " "};
  return {7, "\t"};
}

void print_one_line_header() {
  if (output_layout == LAYOUT_ZOT) {
    std::printf("      text       data        bss      total filename\n");
    return;
  }
  if (number_radix == RADIX_OCTAL) {
    std::printf("   text\t   data\t    bss\t    oct\t    hex\tfilename\n");
    return;
  }
  std::printf("   text\t   data\t    bss\t    dec\t    hex\tfilename\n");
}

struct one_line_sums {
  std::uint64_t text = 0;
  std::uint64_t data = 0;
  std::uint64_t bss = 0;
};

// Read-only data is text in the Berkeley layout and data in ours.
void add_section(const mox_section* section, one_line_sums& sums) {
  const mox_section_flags flags = section->flags;
  if ((flags & MOX_SEC_ALLOCATED) == 0) return;
  if ((flags & MOX_SEC_CODE) != 0 || (output_layout == LAYOUT_BERKELEY && (flags & MOX_SEC_READ_ONLY) != 0)) {
    sums.text += section->size;
    return;
  }
  if ((flags & MOX_SEC_HAS_CONTENTS) != 0) {
    sums.data += section->size;
    return;
  }
  sums.bss += section->size;
}

void print_handle_name(const mox* handle) {
  std::printf("%s", handle->file_name);
  if (handle->containing_archive != nullptr) std::printf(" (ex %s)", handle->containing_archive->file_name);
}

void print_one_line_report(mox* handle) {
  one_line_sums sums;
  for_each_section(handle, [&sums](mox*, mox_section* section) { add_section(section, sums); });
  sums.bss += common_bytes;
  if (output_rows == 0) print_one_line_header();
  ++output_rows;
  if (want_totals) {
    grand_text += sums.text;
    grand_data += sums.data;
    grand_bss += sums.bss;
  }
  print_sums(sums.text, sums.data, sums.bss);
  print_handle_name(handle);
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

sysv_widths measure_sysv_columns(mox* handle) {
  sysv_widths widths;
  std::uint64_t total = 0;
  std::uint64_t largest_address = 0;
  for_each_section(handle, [&](mox*, mox_section* section) {
    if (!in_sysv_table(section)) return;
    widths.name = std::max(widths.name, name_length(section->name));
    total += section->size;
    largest_address = std::max(largest_address, section->vma);
  });
  if (want_common) {
    widths.name = std::max(widths.name, name_length("*COM*"));
    total += common_bytes;
  }
  number_text text;
  widths.address = std::max(format_number(largest_address, text), name_length("addr"));
  widths.size = std::max(format_number(total, text), name_length("size"));
  return widths;
}

void print_sysv_row(const sysv_widths& widths, const char* name, std::uint64_t size, std::uint64_t address) {
  std::printf("%-*s   ", widths.name, name);
  print_number(widths.size, size);
  std::printf("   ");
  print_number(widths.address, address);
  std::printf("\n");
}

void print_sysv_report(mox* handle) {
  const sysv_widths widths = measure_sysv_columns(handle);
  // Two spaces after the name and before any " (ex ...)"; the colon comes last.
  std::printf("%s  ", handle->file_name);
  if (handle->containing_archive != nullptr) std::printf(" (ex %s)", handle->containing_archive->file_name);
  std::printf(":\n%-*s   %*s   %*s\n", widths.name, "section", widths.size, "size", widths.address, "addr");
  std::uint64_t total = 0;
  for_each_section(handle, [&](mox*, mox_section* section) {
    if (!in_sysv_table(section)) return;
    total += section->size;
    print_sysv_row(widths, section->name, section->size, section->vma);
  });
  if (want_common) {
    total += common_bytes;
    print_sysv_row(widths, "*COM*", common_bytes, 0);
  }
  std::printf("%-*s   ", widths.name, "Total");
  print_number(widths.size, total);
  std::printf("\n\n");
}

// Relocatable objects only: in a linked file the common symbols already have their place in bss.
bool may_have_common_symbols(const mox* handle) {
  return (handle->flags & MOX_HAS_SYMBOLS) != 0 && (handle->flags & (MOX_EXECUTABLE | MOX_DYNAMIC)) == 0;
}

bool is_common_symbol(const mox_symbol* symbol) {
  return symbol != nullptr && symbol->section != nullptr && (symbol->section->flags & MOX_SEC_COMMON) != 0 &&
         (symbol->flags & MOX_SYM_SECTION) == 0;
}

}  // namespace

void print_number(int width, std::uint64_t value) {
  number_text text;
  format_number(value, text);
  std::printf("%*s", width, text.data());
}

void print_sums(std::uint64_t text, std::uint64_t data, std::uint64_t bss) {
  const line_shape shape = one_line_shape();
  print_number(shape.width, text);
  std::printf("%s", shape.separator);
  print_number(shape.width, data);
  std::printf("%s", shape.separator);
  print_number(shape.width, bss);
  std::printf("%s", shape.separator);
  const auto total = static_cast<unsigned long long>(text + data + bss);
  if (output_layout == LAYOUT_ZOT) {
    print_number(shape.width, total);
  } else if (number_radix == RADIX_OCTAL) {
    std::printf("%7llo\t%7llx", total, total);
  } else {
    // The sum column stays decimal whatever the radix of the others.
    std::printf("%7llu\t%7llx", total, total);
  }
  std::printf("%s", shape.separator);
}

void count_common_bytes(mox* handle) {
  common_bytes = 0;
  if (!may_have_common_symbols(handle)) return;
  if (handle->target->symbol_table_bound(handle) < 0) tool_library_fatal(handle->file_name);
  // The symbols are visited a window at a time instead of being read into one table: a table
  // that claims millions of entries must not take many times its size on disk in memory.
  std::uint64_t sum = 0;
  const std::int64_t count = for_each_symbol(handle, [&sum](mox*, const mox_symbol* symbol) {
    if (is_common_symbol(symbol)) sum += symbol->value;
  });
  if (count < 0) tool_library_fatal(handle->file_name);
  common_bytes = sum;
}

void print_handle_report(mox* handle) {
  if (want_common) count_common_bytes(handle);
  if (output_layout == LAYOUT_SYSV) {
    print_sysv_report(handle);
    return;
  }
  print_one_line_report(handle);
}
