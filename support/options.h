// Long-option scanner with argument permutation, and @file response-file expansion.
#pragma once

namespace libmox {

struct long_option {
  const char* name;  // null ends the table
  int argument_kind; // 0 none, 1 required, 2 optional
  int* flag;         // when set, a match stores `value` here and the scanner returns 0
  int value;
};

inline constexpr int NO_ARGUMENT = 0;
inline constexpr int REQUIRED_ARGUMENT = 1;
inline constexpr int OPTIONAL_ARGUMENT = 2;

// Scanner state, process-wide; setting opt_index to 0 starts a new scan.
extern int opt_index;
extern char* opt_argument;
extern int opt_report_errors;
extern int opt_bad_char;

/// The next option: its letter, 0 or its value for a long option, '?' or ':' on errors,
/// 1 for an operand in return-in-order mode, -1 when no options are left.
[[nodiscard]] int scan_options(int argc, char** argv, const char* option_string, const long_option* long_options,
                               int* long_index);

/// Replaces every "@file" argument by the arguments written in the file, recursively.
/// The caller's vector is never modified: it is duplicated before the first change.
void expand_response_files(int* argc, char*** argv);

/// Shell-like splitting of a response file's text; null for a null text.
[[nodiscard]] char** split_arguments(const char* text);

/// Copy of a null-terminated vector and of every string in it; null for null.
[[nodiscard]] char** duplicate_arguments(char* const* argv);

/// Frees a vector made by split_arguments, duplicate_arguments or expand_response_files.
void free_arguments(char** argv);

}  // namespace libmox
