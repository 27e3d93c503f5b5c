// Start-up, option handling, the walk over file operands and archive members, and the totals line.
#pragma once

#include <cstdint>
#include <cstdio>

namespace libmox {
struct mox;
}

enum size_layout : std::uint8_t { LAYOUT_BERKELEY, LAYOUT_SYSV, LAYOUT_ZOT };
enum size_radix : std::uint8_t { RADIX_DECIMAL, RADIX_OCTAL, RADIX_HEX };

// Run-wide settings, fixed once the options are read. The want_ flags are ints because the
// option scanner stores into them directly.
extern size_layout output_layout;
extern size_radix number_radix;
extern const char* target_name;
extern int want_totals;
extern int want_common;
extern int want_version;
extern int want_help;

/// The last failure wins: 1 file or usage problems, 2 a broken archive walk, 3 an unrecognised file.
extern int exit_status;

/// Sums over every handle reported in a one-line layout while want_totals is on.
extern std::uint64_t grand_text;
extern std::uint64_t grand_data;
extern std::uint64_t grand_bss;

/// The whole program: returns the exit status, or ends the process early on usage and fatal errors.
[[nodiscard]] int size_main(int argc, char** argv);

[[noreturn]] void print_usage(std::FILE* stream, int status);

/// Reports one file operand: the file check, then the file itself or its archive members.
void report_file(const char* path);

/// Reports one opened file or archive member according to what the library recognises it as.
void report_handle(libmox::mox* handle);

void print_totals_line();
