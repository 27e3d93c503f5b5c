// Messages with the program-name prefix, the version banner, target listings and the input file check.
#pragma once

#include <cstdint>
#include <cstdio>

/// Prefix of every message; the driver sets it to argv[0] as typed before anything is printed.
extern const char* program_name;

void tool_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void tool_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Reports the library's current error, after `text` (usually a file name) when it is given.
void tool_library_warning(const char* text);
[[noreturn]] void tool_library_fatal(const char* text);

[[noreturn]] void print_version_banner(const char* tool_name);

/// Registered to run at exit: a report that could not be written (full disk, closed descriptor)
/// turns the exit status into 1 after a "write error" message.
void check_standard_output();

/// One line naming every target, headed by `name` when it is given.
void print_supported_targets(const char* name, std::FILE* stream);

/// Lists the targets of an ambiguous recognition on standard error and frees the list.
void print_matching_formats(const char** matching);

void select_default_target();

/// What every tool does before reading its options: the locale, the program name for messages
/// (argv[0] as typed, else `name_when_none`), the write check at exit, response-file expansion,
/// the library and its default target. Returns the vector that expansion built, or null.
[[nodiscard]] char** tool_start_up(int* argc, char*** argv, const char* name_when_none);

/// The size of the file at `path` when it is a non-empty regular file; otherwise -1, after a
/// warning for everything but an empty ordinary file.
[[nodiscard]] std::int64_t check_input_file(const char* path);
