// libFuzzer target: arbitrary bytes as a response file, expanded and then scanned as the tool's
// options.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/options.h"

using namespace libmox;

namespace {

int flag_a = 0;
int flag_b = 0;

// The tool's table: flags, options with arguments, and names sharing prefixes.
const long_option long_options[] = {
    {"common", NO_ARGUMENT, &flag_a, 1}, {"format", REQUIRED_ARGUMENT, nullptr, 200},
    {"radix", REQUIRED_ARGUMENT, nullptr, 201}, {"target", REQUIRED_ARGUMENT, nullptr, 202},
    {"totals", NO_ARGUMENT, &flag_b, 1}, {"version", OPTIONAL_ARGUMENT, nullptr, 203},
    {"help", NO_ARGUMENT, nullptr, 204}, {nullptr, NO_ARGUMENT, nullptr, 0},
};

// Response files live in a directory of their own, so that "@name" inside one finds nothing
// the run did not put there.
const char* response_path() {
  static const std::string path = [] {
    char directory[] = "/tmp/fuzz-response-XXXXXX";
    if (mkdtemp(directory) == nullptr) std::abort();
    return std::string(directory) + "/r";
  }();
  return path.c_str();
}

// A directory, or a file that leads back to itself, ends the process by design; such inputs
// say nothing about the code under test.
bool names_existing_file(const std::string& text) {
  char** arguments = split_arguments(text.c_str());
  bool found = false;
  for (char** argument = arguments; *argument != nullptr; ++argument) {
    struct stat info {};
    if ((*argument)[0] == '@' && stat(*argument + 1, &info) == 0) found = true;
  }
  free_arguments(arguments);
  return found;
}

bool write_file(const char* path, const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && ok;
}

// Every ordering and the ':' convention are reached, chosen by the input's first byte.
void scan_all(int argc, char** argv, std::uint8_t choice) {
  static const char* const option_strings[] = {"ABGHhVvdfotxr:s::", "+ABGHhVvdfotxr:s::", "-ABGHhVvdfotxr:s::",
                                                ":ABGHhVvdfotxr:s::"};
  opt_index = 0;
  opt_report_errors = 0;
  const char* option_string = option_strings[choice % 4];
  int long_index = -1;
  while (scan_options(argc, argv, option_string, long_options, &long_index) != -1) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (names_existing_file(text.c_str())) return 0;
  const std::string at = std::string("@") + response_path();
  if (!write_file(response_path(), data, size)) return 0;
  char program[] = "size";
  char operand[] = "a.o";
  char* original[] = {program, const_cast<char*>(at.c_str()), operand, nullptr};
  int argc = 3;
  char** argv = original;
  expand_response_files(&argc, &argv);
  scan_all(argc, argv, size != 0 ? data[0] : 0);
  if (argv != original) free_arguments(argv);
  return 0;
}
