// Start-up, option handling, the walk over file operands and archive members, and the exit status.
#pragma once

#include <cstdio>

#include "tool/report.h"
#include "tool/settings.h"

namespace libmox {
struct mox;
}

/// One run over the file operands: its reports and the status the last failure left.
struct size_run {
  explicit size_run(const size_settings& run_settings) : settings(run_settings), report(run_settings) {}

  size_settings settings;
  size_report report;
  /// The last failure wins: 1 file or usage problems, 2 a broken archive walk, 3 an unrecognised file.
  int exit_status = 0;
};

/// The whole program: returns the exit status, or ends the process early on usage and fatal errors.
[[nodiscard]] int size_main(int argc, char** argv);

[[noreturn]] void print_usage(std::FILE* stream, int status);

/// Reports one file operand: the file check, then the file itself or its archive members.
void report_file(size_run& run, const char* path);

/// Reports one opened file or archive member according to what the library recognises it as.
void report_handle(size_run& run, libmox::mox* handle);
