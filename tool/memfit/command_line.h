// memfit's options: scanned into the settings record, with the usage text and the errors of a wrong command line.
#pragma once

#include "tool/memfit/settings.h"

namespace memfit {

/// The exit status of a wrong command line, of a file that cannot be read or judged.
inline constexpr int exit_trouble = 2;

/// Scans every option; prints the usage text, the version or the error and ends the program
/// when the command line asks for that or is wrong. The operands are left from opt_index on.
[[nodiscard]] memfit_settings scan_all_options(int argc, char** argv);

/// Reports a wrong command line and ends the program with exit_trouble.
[[noreturn]] void fail_usage(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace memfit
