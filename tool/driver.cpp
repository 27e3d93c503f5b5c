// Start-up, option handling, the walk over file operands and archive members, and the totals line.
#include "tool/driver.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <unistd.h>

#include "lib/mox.h"
#include "support/checked_alloc.h"
#include "support/options.h"
#include "tool/report.h"
#include "tool/tool_support.h"

using namespace libmox;

namespace {

constexpr const char* short_options = "ABGHhVvdfotx";
constexpr const char* bug_report_address = "<https://zot.example/bugs>";

enum long_option_code : int { OPTION_FORMAT = 200, OPTION_RADIX = 201, OPTION_TARGET = 202 };

// What the options ask for. The flags are ints because the option scanner stores into them.
struct option_choices {
  size_settings settings;
  int totals = 0;
  int common = 0;
  int version = 0;
  int help = 0;
};

void select_layout(size_settings& settings, const char* argument) {
  switch (argument[0]) {
    case 'B':
    case 'b':
      settings.layout = LAYOUT_BERKELEY;
      return;
    case 'S':
    case 's':
      settings.layout = LAYOUT_SYSV;
      return;
    case 'Z':
    case 'z':
      settings.layout = LAYOUT_ZOT;
      return;
    default:
      tool_warning("invalid argument to --format: %s", argument);
      print_usage(stderr, 1);
  }
}

// The leading number of the text, as the C conversion reads it, or -1 when it does not fit an
// int: a wrapped value such as 4294967312 must not pass for 16.
long leading_int(const char* text) {
  errno = 0;
  const long value = std::strtol(text, nullptr, 10);
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return -1;
  return value;
}

void select_radix(size_settings& settings, const char* argument) {
  switch (leading_int(argument)) {
    case 10:
      settings.radix = RADIX_DECIMAL;
      return;
    case 16:
      settings.radix = RADIX_HEX;
      return;
    case 8:
      settings.radix = RADIX_OCTAL;
      return;
    default:
      tool_warning("Invalid radix: %s\n", argument);
      print_usage(stderr, 1);
  }
}

void apply_short_option(option_choices& choices, int option) {
  switch (option) {
    case 'A':
      choices.settings.layout = LAYOUT_SYSV;
      return;
    case 'B':
      choices.settings.layout = LAYOUT_BERKELEY;
      return;
    case 'G':
      choices.settings.layout = LAYOUT_ZOT;
      return;
    case 'o':
      choices.settings.radix = RADIX_OCTAL;
      return;
    case 'd':
      choices.settings.radix = RADIX_DECIMAL;
      return;
    case 'x':
      choices.settings.radix = RADIX_HEX;
      return;
    case 't':
      choices.totals = 1;
      return;
    case 'f':
      return;
    case 'v':
    case 'V':
      choices.version = 1;
      return;
    default:
      // -h, -H, and '?' after the scanner has explained what it did not like.
      print_usage(stderr, 1);
  }
}

void apply_option(option_choices& choices, int option) {
  switch (option) {
    case 0:
      return;  // a flag option; the scanner has already set it
    case OPTION_FORMAT:
      select_layout(choices.settings, opt_argument);
      return;
    case OPTION_RADIX:
      select_radix(choices.settings, opt_argument);
      return;
    case OPTION_TARGET:
      choices.settings.target_name = opt_argument;
      return;
    default:
      apply_short_option(choices, option);
  }
}

option_choices scan_all_options(int argc, char** argv) {
  option_choices choices;
  // Order matters: abbreviations are resolved against this order, and --t must stay ambiguous.
  const long_option long_options[] = {
      {"common", NO_ARGUMENT, &choices.common, 1},
      {"format", REQUIRED_ARGUMENT, nullptr, OPTION_FORMAT},
      {"radix", REQUIRED_ARGUMENT, nullptr, OPTION_RADIX},
      {"target", REQUIRED_ARGUMENT, nullptr, OPTION_TARGET},
      {"totals", NO_ARGUMENT, &choices.totals, 1},
      {"version", NO_ARGUMENT, &choices.version, 1},
      {"help", NO_ARGUMENT, &choices.help, 1},
      {nullptr, NO_ARGUMENT, nullptr, 0},
  };
  for (;;) {
    const int option = scan_options(argc, argv, short_options, long_options, nullptr);
    if (option == -1) break;
    apply_option(choices, option);
  }
  choices.settings.totals = choices.totals != 0;
  choices.settings.common = choices.common != 0;
  return choices;
}

void report_archive(size_run& run, mox* archive) {
  if (for_each_archive_member(archive, [&run](mox* member) { report_handle(run, member); })) return;
  tool_library_warning(archive->file_name);
  run.exit_status = 2;
}

void report_core(size_run& run, mox* handle) {
  run.report.print_handle(handle);
  std::printf(" (core file");
  const char* command = mox_core_command(handle);
  if (command != nullptr) std::printf(" invoked as %s", command);
  std::printf(")\n\n");
}

void report_unrecognised(size_run& run, mox* handle, const char** matching) {
  tool_library_warning(handle->file_name);
  if (mox_get_error() == MOX_ERR_FORMAT_AMBIGUOUS) {
    print_matching_formats(matching);
  } else if (matching != nullptr) {
    mox_heap_free(static_cast<void*>(matching));
  }
  run.exit_status = 3;
}

// A report of a large archive runs to megabytes; a large buffer writes it in few system calls.
// A terminal keeps its line buffering, so that reports show as they are made.
void buffer_standard_output() {
  static char buffer[0x10000];
  if (isatty(fileno(stdout)) == 0) std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

}  // namespace

void print_usage(std::FILE* stream, int status) {
  std::fprintf(stream, "Usage: %s [option(s)] [file(s)]\n", program_name);
  std::fprintf(stream, " Displays the sizes of sections inside binary files\n");
  std::fprintf(stream, " If no input file(s) are specified, a.out is assumed\n");
  std::fprintf(stream,
               " The options are:\n"
               "  -A|-B|-G  --format={sysv|berkeley|zot}  Select output style (default is %s)\n"
               "  -o|-d|-x  --radix={8|10|16}         Display numbers in octal, decimal or hex\n"
               "  -t        --totals                  Display the total sizes (Berkeley only)\n"
               "  -f                                  Ignored.\n"
               "            --common                  Display total size for *COM* syms\n"
               "            --target=<moxname>        Set the binary file format\n"
               "            @<file>                   Read options from <file>\n"
               "  -h|-H|-?  --help                    Display this information\n"
               "  -v|-V     --version                 Display the program's version\n"
               "\n",
               "berkeley");
  print_supported_targets(program_name, stream);
  if (status == 0) std::fprintf(stream, "Report bugs to %s\n", bug_report_address);
  std::exit(status);
}

// Memory that ran out while a question was asked says nothing about the file; asking the next
// question would only hide it behind "file format not recognized".
bool memory_ran_out() {
  return mox_get_error() == MOX_ERR_NO_MEMORY;
}

void report_handle(size_run& run, mox* handle) {
  if (mox_recognise(handle, MOX_FORMAT_ARCHIVE)) return;  // archives inside archives are not reported
  if (memory_ran_out()) {
    report_unrecognised(run, handle, nullptr);
    return;
  }
  const char** matching = nullptr;
  if (mox_recognise_listing(handle, MOX_FORMAT_OBJECT, &matching)) {
    run.report.print_handle(handle);
    std::putchar('\n');
    return;
  }
  if (mox_get_error() == MOX_ERR_FORMAT_AMBIGUOUS || memory_ran_out()) {
    report_unrecognised(run, handle, matching);
    return;
  }
  if (mox_recognise_listing(handle, MOX_FORMAT_CORE, &matching)) {
    report_core(run, handle);
    return;
  }
  report_unrecognised(run, handle, matching);
}

void report_file(size_run& run, const char* path) {
  if (check_input_file(path) < 1) {
    run.exit_status = 1;
    return;
  }
  mox* file = mox_open_read(path, run.settings.target_name);
  if (file == nullptr) {
    tool_library_warning(path);
    run.exit_status = 1;
    return;
  }
  if (mox_recognise(file, MOX_FORMAT_ARCHIVE)) {
    report_archive(run, file);
  } else if (memory_ran_out()) {
    report_unrecognised(run, file, nullptr);
  } else {
    report_handle(run, file);
  }
  if (!mox_close(file)) {
    tool_library_warning(path);
    run.exit_status = 1;
  }
}

int size_main(int argc, char** argv) {
  char** expanded_arguments = tool_start_up(&argc, &argv, "size");
  buffer_standard_output();
  const option_choices choices = scan_all_options(argc, argv);
  if (choices.version != 0) print_version_banner("size");
  if (choices.help != 0) print_usage(stdout, 0);
  size_run run(choices.settings);
  if (opt_index >= argc) {
    report_file(run, "a.out");
  } else {
    for (int i = opt_index; i < argc; ++i) report_file(run, argv[i]);
  }
  if (run.settings.totals && run.settings.layout != LAYOUT_SYSV) run.report.print_totals_line();
  if (expanded_arguments != nullptr) free_arguments(expanded_arguments);
  return run.exit_status;
}
