// The tool's message routines, version banner, target listings and input file check.
#include "tool/tool_support.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdlib>

#include "lib/mox.h"
#include "support/checked_alloc.h"
#include "support/options.h"

using namespace libmox;

const char* program_name = "size";

namespace {

constexpr const char* default_target_triple = "avr-unknown-none";

void print_prefixed(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));

void print_prefixed(const char* format, va_list arguments) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: ", program_name);
  std::vfprintf(stderr, format, arguments);
  std::fputc('\n', stderr);
}

// The platform reports some devices (the null device, consoles) as empty regular files, so an
// empty file is opened and its descriptor asked what it really is.
bool is_character_device(const char* path) {
  // Non-blocking, so that a file swapped for a pipe since its status was read cannot stall the run.
  const int descriptor = open(path, O_RDONLY | O_NONBLOCK);
  if (descriptor < 0) return false;
  struct stat info {};
  const bool device = fstat(descriptor, &info) == 0 && S_ISCHR(info.st_mode);
  close(descriptor);
  return device;
}

std::int64_t check_empty_file(const char* path) {
  if (is_character_device(path)) {
    const char* shown = strcasecmp(path, "nul") == 0 ? "/dev/null" : path;
    tool_warning("Warning: '%s' is not an ordinary file", shown);
  }
  return -1;
}

}  // namespace

void tool_warning(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  print_prefixed(format, arguments);
  va_end(arguments);
}

void tool_fatal(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  print_prefixed(format, arguments);
  va_end(arguments);
  std::exit(1);
}

void tool_library_warning(const char* text) {
  const mox_error code = mox_get_error();
  const char* message = code == MOX_ERR_NONE ? "cause of error unknown" : mox_error_text(code);
  std::fflush(stdout);
  if (text != nullptr) {
    std::fprintf(stderr, "%s: %s: %s\n", program_name, text, message);
    return;
  }
  std::fprintf(stderr, "%s: %s\n", program_name, message);
}

void tool_library_fatal(const char* text) {
  tool_library_warning(text);
  std::exit(1);
}

void check_standard_output() {
  const bool failed_before = std::ferror(stdout) != 0;
  errno = 0;
  const bool flush_failed = std::fflush(stdout) != 0;
  if (!failed_before && !flush_failed) return;
  // An earlier failed write left its bytes in the buffer, so the flush fails again and says why.
  const int number = errno;
  if (number != 0) {
    std::fprintf(stderr, "%s: write error: %s\n", program_name, system_error_text(number));
  } else {
    std::fprintf(stderr, "%s: write error\n", program_name);
  }
  // Running at exit already: exit() may not be called again, and nothing else is left to do.
  std::_Exit(1);
}

void print_version_banner(const char* tool_name) {
  std::printf("ZOT %s %s\n", tool_name, mox_version_text());
  std::printf("Copyright (C) 2026 The ZOT developers.\n");
  std::printf(
      "This program is free software; you may redistribute it under the terms of\n"
      "the ZOT licence.  This program has absolutely no warranty.\n");
  std::exit(0);
}

void print_supported_targets(const char* name, std::FILE* stream) {
  if (name != nullptr) {
    std::fprintf(stream, "%s: supported targets:", name);
  } else {
    std::fprintf(stream, "Supported targets:");
  }
  const char** names = mox_list_target_names();
  for (const char** entry = names; entry != nullptr && *entry != nullptr; ++entry) std::fprintf(stream, " %s", *entry);
  std::fputc('\n', stream);
  if (names != nullptr) mox_heap_free(static_cast<void*>(names));
}

void print_matching_formats(const char** matching) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: Matching formats:", program_name);
  for (const char** entry = matching; entry != nullptr && *entry != nullptr; ++entry) std::fprintf(stderr, " %s", *entry);
  std::fputc('\n', stderr);
  if (matching != nullptr) mox_heap_free(static_cast<void*>(matching));
}

void select_default_target() {
  if (mox_make_default_target(default_target_triple)) return;
  tool_fatal("can't set MOX default target to `%s': %s", default_target_triple, mox_error_text(mox_get_error()));
}

std::int64_t check_input_file(const char* path) {
  if (path == nullptr) return -1;
  struct stat info {};
  if (stat(path, &info) != 0) {
    // Read errno before anything else can touch it: the warning flushes standard output first.
    const int number = errno;
    if (number == ENOENT) {
      tool_warning("'%s': No such file", path);
    } else {
      tool_warning("Warning: could not locate '%s'.  reason: %s", path, system_error_text(number));
    }
    return -1;
  }
  if (S_ISDIR(info.st_mode)) {
    tool_warning("Warning: '%s' is a directory", path);
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    tool_warning("Warning: '%s' is not an ordinary file", path);
    return -1;
  }
  if (info.st_size < 0) {
    tool_warning("Warning: '%s' has negative size, probably it is too large", path);
    return -1;
  }
  if (info.st_size > 0) return info.st_size;
  return check_empty_file(path);
}

char** tool_start_up(int* argc, char*** argv, const char* name_when_none) {
  std::setlocale(LC_CTYPE, "");
  std::atexit(check_standard_output);
  // An empty vector (possible through exec) keeps the built-in name rather than printing none.
  program_name = *argc > 0 && (*argv)[0] != nullptr ? (*argv)[0] : name_when_none;
  set_oom_program_name(program_name);
  mox_set_program_name(program_name);
  char** original = *argv;
  expand_response_files(argc, argv);
  if (mox_init_library() != MOX_ABI_VERSION) tool_fatal("fatal error: libmox ABI mismatch");
  select_default_target();
  return *argv != original ? *argv : nullptr;
}
