// Size reports of one handle: the Berkeley and ZOT one-line layouts and the System V table.
#pragma once

#include <cstdint>

namespace libmox {
struct mox;
}

/// One-line reports printed so far; only the first one of a run gets the header line.
extern int output_rows;
/// Sizes of the common symbols of the handle being reported; 0 unless --common is given.
extern std::uint64_t common_bytes;

/// The report of a recognised handle in the current layout. One-line layouts end without a
/// newline; the System V table ends with an empty line.
void print_handle_report(libmox::mox* handle);

/// The value in the current radix, right-aligned in at least `width` columns.
void print_number(int width, std::uint64_t value);

void count_common_bytes(libmox::mox* handle);

/// The text, data, bss and total columns of a one-line layout, each followed by the separator.
void print_sums(std::uint64_t text, std::uint64_t data, std::uint64_t bss);
