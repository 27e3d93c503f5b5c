// The memfit program: options, the walk over files and archive members, and the exit status.
#include "tool/memfit/memfit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <string>

#include "lib/mox.h"
#include "support/checked_alloc.h"
#include "support/options.h"
#include "tool/memfit/memfit_html.h"
#include "tool/memfit/memfit_report.h"
#include "tool/tool_support.h"

using namespace libmox;

namespace memfit {

namespace {

constexpr int exit_above = 1;
constexpr int exit_trouble = 2;

enum option_code : int {
  OPTION_FLASH = 300,
  OPTION_RAM,
  OPTION_EEPROM,
  OPTION_MCU,
  OPTION_FORMAT,
  OPTION_FAIL_ABOVE,
  OPTION_WARN_ABOVE,
  OPTION_BOARD,
  OPTION_BOOT_SIZE,
  OPTION_LIST_DEVICES,
  OPTION_SYMBOLS,
  OPTION_MAX_GROWTH,
  OPTION_BY_MEMBER,
  OPTION_COLOR,
};

enum colour_choice : std::uint8_t { COLOUR_AUTO, COLOUR_ALWAYS, COLOUR_NEVER };

constexpr std::size_t default_symbol_count = 10;

struct memfit_run {
  memfit_settings settings;
  int exit_status = 0;
  std::size_t reported = 0;          // files and members reported so far
  std::vector<file_usage> compared;  // --diff keeps its two sides until both are read
  std::vector<device_limits> compared_limits;
  std::vector<verdict> compared_verdicts;
  bool foreign_warned = false;       // the warning about a file that is not for an AVR, once a file
};

void raise_status(memfit_run& run, int status) { run.exit_status = std::max(run.exit_status, status); }

void print_memfit_usage(std::FILE* stream, int status) {
  std::fprintf(stream, "Usage: %s [option(s)] file(s)\n", program_name);
  std::fprintf(stream, " Shows how much of a device's flash, RAM and EEPROM each file uses\n");
  std::fprintf(stream,
               " The options are:\n"
               "  --mcu=NAME              Take the device's sizes from the built-in table\n"
               "  --board=NAME            The board's device, less the bootloader it ships with\n"
               "  --boot-size=SIZE        Keep SIZE bytes at the top of flash for a bootloader\n"
               "  --list-devices[=PATTERN]  List the devices and boards known by name\n"
               "  --flash=SIZE            Flash size in bytes (32768, 0x8000, 32K)\n"
               "  --ram=SIZE              RAM size\n"
               "  --eeprom=SIZE           EEPROM size\n"
               "  --eeprom-image          Count hex and S-record images as EEPROM, not flash\n"
               "  --format={human|json|markdown|html}  Select the report (default is human)\n"
               "  --diff                  Compare two files, old then new\n"
               "  --symbols[=N]           List the N largest symbols of each region (default 10)\n"
               "  --by-member[=N]         An archive as one table, with its N largest members (default 10)\n"
               "  --max-growth=BYTES      With --diff, exit with status 1 when a region grows by more\n"
               "                          (BYTES, or REGION=BYTES,... as in flash=512,ram=64)\n"
               "  --fail-above=PERCENT    Exit with status 1 when a region is above PERCENT (default 100)\n"
               "  --warn-above=PERCENT    Warn when a region is above PERCENT\n"
               "  --human-readable        Show sizes in B, KiB and MiB (31.4 KiB)\n"
               "  --color={auto|always|never}  Colour the table (auto: when standard output is a\n"
               "                          terminal and NO_COLOR is not set)\n"
               "  -h  --help              Display this information\n"
               "  -V  --version           Display the program's version\n");
  std::exit(status);
}

[[noreturn]] void fail_usage(const char* format, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] void fail_usage(const char* format, ...) {
  char message[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  tool_warning("%s", message);
  std::exit(exit_trouble);
}

void select_mcu(memfit_settings& settings, const char* name) {
  settings.mcu = find_device(builtin_devices(), name);
  if (settings.mcu != nullptr) return;
  std::string nearest;
  for (const std::string& candidate : closest_device_names(builtin_devices(), name, 3))
    nearest += (nearest.empty() ? "" : ", ") + candidate;
  tool_warning("%s: unknown device; closest: %s", name, nearest.c_str());
  std::exit(exit_trouble);
}

void select_board(memfit_settings& settings, const char* name) {
  settings.chosen_board = find_board(builtin_boards(), name);
  if (settings.chosen_board != nullptr) return;
  std::string known;
  for (const board& entry : builtin_boards()) known += (known.empty() ? "" : ", ") + entry.name;
  tool_warning("%s: unknown board; known: %s", name, known.c_str());
  std::exit(exit_trouble);
}

void select_size(memfit_settings& settings, region_kind region, const char* option, const char* text) {
  settings.sizes[region] = parse_size(text);
  if (!settings.sizes[region]) fail_usage("%s: bad size '%s' (bytes, with an optional K or M suffix)", option, text);
  // A size past the region's window of the address space cannot be a device's.
  const std::uint64_t window = region == REGION_FLASH ? region_bases[REGION_RAM] : region_bases[REGION_EEPROM] - region_bases[REGION_RAM];
  if (*settings.sizes[region] > window)
    fail_usage("%s: %s is larger than the %s address space (%" PRIu64 " bytes)", option, text, region_names[region], window);
}

// A count of things to list: decimal digits, no sign; more than there can be is all of them.
std::optional<std::size_t> parse_count(const char* text) {
  if (*text == '\0' || std::strspn(text, "0123456789") != std::strlen(text)) return std::nullopt;
  errno = 0;
  const unsigned long long count = std::strtoull(text, nullptr, 10);
  if (errno == ERANGE || count > SIZE_MAX) return SIZE_MAX;
  return static_cast<std::size_t>(count);
}

// BYTES for every region, or REGION=BYTES pairs separated by commas for some.
void select_max_growth(memfit_settings& settings, const char* text) {
  if (std::strchr(text, '=') == nullptr) {
    const std::optional<std::uint64_t> bytes = parse_size(text);
    if (!bytes) fail_usage("--max-growth: bad size '%s' (bytes, with an optional K or M suffix)", text);
    settings.max_growth.fill(bytes);
    return;
  }
  std::string rest = text;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string item = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    const std::size_t equals = item.find('=');
    const std::string name = item.substr(0, equals);
    const auto region = std::find_if(region_names.begin(), region_names.end(),
                                     [&name](const char* known) { return name == known; });
    if (equals == std::string::npos || region == region_names.end())
      fail_usage("--max-growth: '%s' is not REGION=BYTES (flash, ram, eeprom, fuse, lock or signature)", item.c_str());
    const std::optional<std::uint64_t> bytes = parse_size(item.c_str() + equals + 1);
    if (!bytes) fail_usage("--max-growth: bad size in '%s' (bytes, with an optional K or M suffix)", item.c_str());
    settings.max_growth[static_cast<std::size_t>(region - region_names.begin())] = bytes;
  }
}

colour_choice parse_colour(const char* text) {
  if (std::strcmp(text, "auto") == 0) return COLOUR_AUTO;
  if (std::strcmp(text, "always") == 0) return COLOUR_ALWAYS;
  if (std::strcmp(text, "never") == 0) return COLOUR_NEVER;
  fail_usage("--color: unknown choice '%s' (auto, always or never)", text);
}

// Colour codes are for a person at a terminal: never in a file, a pipe or a CI log, nor for
// anyone who set NO_COLOR, unless asked for by name.
bool use_colour(colour_choice choice) {
  if (choice != COLOUR_AUTO) return choice == COLOUR_ALWAYS;
  const char* no_colour = std::getenv("NO_COLOR");
  return isatty(STDOUT_FILENO) != 0 && (no_colour == nullptr || *no_colour == '\0');
}

void apply_option(memfit_settings& settings, int option, int& help, int& version) {
  switch (option) {
    case 0:
      return;  // a flag option; the scanner has already set it
    case OPTION_FLASH:
      return select_size(settings, REGION_FLASH, "--flash", opt_argument);
    case OPTION_RAM:
      return select_size(settings, REGION_RAM, "--ram", opt_argument);
    case OPTION_EEPROM:
      return select_size(settings, REGION_EEPROM, "--eeprom", opt_argument);
    case OPTION_MCU:
      return select_mcu(settings, opt_argument);
    case OPTION_BOARD:
      return select_board(settings, opt_argument);
    case OPTION_BOOT_SIZE:
      settings.boot_size = parse_size(opt_argument);
      if (!settings.boot_size) fail_usage("--boot-size: bad size '%s' (bytes, with an optional K or M suffix)", opt_argument);
      return;
    case OPTION_LIST_DEVICES:
      settings.list_devices = opt_argument != nullptr ? opt_argument : "";
      return;
    case OPTION_FORMAT:
      if (std::strcmp(opt_argument, "human") != 0 && std::strcmp(opt_argument, "json") != 0 &&
          std::strcmp(opt_argument, "markdown") != 0 && std::strcmp(opt_argument, "html") != 0)
        fail_usage("--format: unknown format '%s' (human, json, markdown or html)", opt_argument);
      settings.json = std::strcmp(opt_argument, "json") == 0;
      settings.markdown = std::strcmp(opt_argument, "markdown") == 0;
      settings.html = std::strcmp(opt_argument, "html") == 0;
      return;
    case OPTION_SYMBOLS:
      settings.symbols = opt_argument != nullptr ? parse_count(opt_argument) : default_symbol_count;
      if (!settings.symbols) fail_usage("--symbols: bad count '%s' (a whole number)", opt_argument);
      return;
    case OPTION_MAX_GROWTH:
      return select_max_growth(settings, opt_argument);
    case OPTION_COLOR:
      settings.style.colour = use_colour(parse_colour(opt_argument));
      return;
    case OPTION_BY_MEMBER:
      settings.by_member = opt_argument != nullptr ? parse_count(opt_argument) : default_symbol_count;
      if (!settings.by_member) fail_usage("--by-member: bad count '%s' (a whole number)", opt_argument);
      return;
    case OPTION_FAIL_ABOVE:
      settings.fail_above = parse_percent(opt_argument);
      if (!settings.fail_above) fail_usage("--fail-above: bad percentage '%s'", opt_argument);
      return;
    case OPTION_WARN_ABOVE:
      settings.warn_above = parse_percent(opt_argument);
      if (!settings.warn_above) fail_usage("--warn-above: bad percentage '%s'", opt_argument);
      return;
    case 'h':
      help = 1;
      return;
    case 'V':
      version = 1;
      return;
    default:
      print_memfit_usage(stderr, exit_trouble);
  }
}

memfit_settings scan_all_options(int argc, char** argv) {
  memfit_settings settings;
  int help = 0, version = 0, eeprom_image = 0, diff = 0, human_sizes = 0;
  settings.style.colour = use_colour(COLOUR_AUTO);
  const long_option long_options[] = {
      {"board", REQUIRED_ARGUMENT, nullptr, OPTION_BOARD},
      {"by-member", OPTIONAL_ARGUMENT, nullptr, OPTION_BY_MEMBER},
      {"color", REQUIRED_ARGUMENT, nullptr, OPTION_COLOR},
      {"boot-size", REQUIRED_ARGUMENT, nullptr, OPTION_BOOT_SIZE},
      {"diff", NO_ARGUMENT, &diff, 1},
      {"eeprom", REQUIRED_ARGUMENT, nullptr, OPTION_EEPROM},
      {"eeprom-image", NO_ARGUMENT, &eeprom_image, 1},
      {"fail-above", REQUIRED_ARGUMENT, nullptr, OPTION_FAIL_ABOVE},
      {"flash", REQUIRED_ARGUMENT, nullptr, OPTION_FLASH},
      {"format", REQUIRED_ARGUMENT, nullptr, OPTION_FORMAT},
      {"help", NO_ARGUMENT, &help, 1},
      {"human-readable", NO_ARGUMENT, &human_sizes, 1},
      {"list-devices", OPTIONAL_ARGUMENT, nullptr, OPTION_LIST_DEVICES},
      {"max-growth", REQUIRED_ARGUMENT, nullptr, OPTION_MAX_GROWTH},
      {"mcu", REQUIRED_ARGUMENT, nullptr, OPTION_MCU},
      {"ram", REQUIRED_ARGUMENT, nullptr, OPTION_RAM},
      {"symbols", OPTIONAL_ARGUMENT, nullptr, OPTION_SYMBOLS},
      {"version", NO_ARGUMENT, &version, 1},
      {"warn-above", REQUIRED_ARGUMENT, nullptr, OPTION_WARN_ABOVE},
      {nullptr, NO_ARGUMENT, nullptr, 0},
  };
  for (;;) {
    const int option = scan_options(argc, argv, "hV", long_options, nullptr);
    if (option == -1) break;
    apply_option(settings, option, help, version);
  }
  if (version != 0) print_version_banner("memfit");
  if (help != 0) print_memfit_usage(stdout, 0);
  if (settings.mcu != nullptr && settings.chosen_board != nullptr)
    fail_usage("--mcu and --board both name the device; give one");
  settings.eeprom_image = eeprom_image != 0;
  settings.diff = diff != 0;
  settings.style.human_sizes = human_sizes != 0;
  const bool growth_limited =
      std::any_of(settings.max_growth.begin(), settings.max_growth.end(), [](const auto& bytes) { return bytes.has_value(); });
  if (growth_limited && !settings.diff) fail_usage("--max-growth needs --diff");
  return settings;
}

bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Figures read from a file are believed only when they can describe a device; the warnings name
// the file so that a CI log says which one.
void check_inputs(memfit_run& run, file_usage& usage) {
  const std::string file = shown_text(usage.file);
  if (!usage.foreign_target.empty() && !run.foreign_warned) {
    tool_warning("%s: not an AVR file (%s); its sections are placed as if it were one", file.c_str(),
                 usage.foreign_target.c_str());
    run.foreign_warned = true;
  }
  if (!usage.note) return;
  const std::string reason = implausible_note_reason(*usage.note);
  if (!reason.empty()) {
    tool_warning("%s: device note ignored: it gives %s", file.c_str(), reason.c_str());
    usage.note.reset();
    return;
  }
  const avr_device_note& note = *usage.note;
  const memfit_settings& settings = run.settings;
  const device* chosen = settings.mcu != nullptr ? settings.mcu
                         : settings.chosen_board != nullptr ? settings.chosen_board->mcu
                                                            : nullptr;
  if (chosen != nullptr && !note.name.empty() && !same_name(chosen->name, note.name)) {
    const std::string option = settings.mcu != nullptr ? "--mcu " + chosen->name
                                                       : "--board " + settings.chosen_board->name + " (" + chosen->name + ")";
    tool_warning("%s: %s differs from the device named in the file (%s); using %s", file.c_str(), option.c_str(),
                 shown_text(note.name).c_str(), chosen->name.c_str());
  }
  const std::array<std::uint32_t, sized_region_count> noted = {note.flash_size, note.ram_size, note.eeprom_size};
  for (std::size_t region = 0; region < sized_region_count; ++region) {
    if (!settings.sizes[region] || noted[region] == 0 || *settings.sizes[region] == noted[region]) continue;
    tool_warning("%s: --%s %" PRIu64 " differs from the device note's %" PRIu32 "; using %" PRIu64, file.c_str(),
                 region_names[region], *settings.sizes[region], noted[region], *settings.sizes[region]);
  }
}

// Reports one file as soon as it is measured, so nothing is kept from one file to the next.
void report_usage(memfit_run& run, file_usage& usage) {
  check_inputs(run, usage);
  const device_limits limits = resolve_limits(run.settings, usage);
  // The problem is named among the failures below; it is a wrong command line, not a file too large.
  if (!limits.problem.empty()) raise_status(run, exit_trouble);
  const verdict judged = judge(usage, limits, run.settings);
  if (run.settings.diff) {
    run.compared.push_back(std::move(usage));
    run.compared_limits.push_back(limits);
    run.compared_verdicts.push_back(judged);
  } else if (run.settings.json) {
    std::cout << (run.reported == 0 ? "[\n" : ",\n");
    print_json_file(std::cout, usage, limits, judged, run.settings.symbols);
  } else if (run.settings.markdown) {
    print_markdown(std::cout, usage, limits, judged, run.reported == 0, run.settings.symbols);
  } else if (run.settings.html) {
    if (run.reported == 0) print_html_start(std::cout);
    print_html_file(std::cout, usage, limits, judged);
  } else {
    print_human(std::cout, usage, limits, judged, run.reported == 0, run.settings.eeprom_image, run.settings.symbols,
                run.settings.style);
  }
  ++run.reported;
  const std::string file = shown_text(run.settings.diff ? run.compared.back().file : usage.file);
  for (const std::string& warning : judged.warnings) tool_warning("%s: warning: %s", file.c_str(), warning.c_str());
  for (const std::string& failure : judged.failures) tool_warning("%s: %s", file.c_str(), failure.c_str());
  if (!judged.failures.empty()) raise_status(run, exit_above);
  if (!judged.no_limits) return;
  // A gate that passes because no limits were found would hide a wrong build set-up.
  tool_warning("%s: no device limits to check against; give --mcu, or --flash, --ram and --eeprom", file.c_str());
  raise_status(run, exit_trouble);
}

// Recognises and measures one object or member; false, after the message, when it cannot be read.
bool measure_one(memfit_run& run, mox* handle, const std::string& shown_name, file_usage& usage) {
  const char** matching = nullptr;
  if (!mox_recognise_listing(handle, MOX_FORMAT_OBJECT, &matching)) {
    tool_library_warning(shown_name.c_str());
    if (mox_get_error() == MOX_ERR_FORMAT_AMBIGUOUS) {
      print_matching_formats(matching);
    } else if (matching != nullptr) {
      mox_heap_free(static_cast<void*>(matching));
    }
    raise_status(run, exit_trouble);
    return false;
  }
  usage.file = shown_name;
  // The treemaps are drawn by symbol, so the page always measures them.
  const bool with_symbols = run.settings.symbols.has_value() || run.settings.html;
  if (!measure_handle(handle, run.settings.eeprom_image, usage, with_symbols)) {
    tool_library_warning(shown_name.c_str());
    raise_status(run, exit_trouble);
    return false;
  }
  return true;
}

void measure_object(memfit_run& run, mox* handle, const std::string& shown_name) {
  file_usage usage;
  if (measure_one(run, handle, shown_name, usage)) report_usage(run, usage);
}

void measure_archive(memfit_run& run, mox* archive) {
  std::size_t members = 0;
  // With --by-member the members are summed as they are read, and only the whole is reported.
  archive_total total;
  total.usage.file = archive->file_name;
  total.usage.layout = LAYOUT_NAMES;
  total.usage.members_listed = run.settings.by_member.value_or(0);
  const bool walked = for_each_archive_member(archive, [&run, archive, &members, &total](mox* member) {
    ++members;
    const std::string name = std::string(archive->file_name) + "(" + member->file_name + ")";
    if (!run.settings.by_member) return measure_object(run, member, name);
    file_usage usage;
    if (measure_one(run, member, name, usage)) add_member(total, std::move(usage), member->file_name);
  });
  if (!walked) {
    tool_library_warning(archive->file_name);
    raise_status(run, exit_trouble);
    return;
  }
  if (members != 0) {
    if (!run.settings.by_member) return;
    finish_archive(total);
    return report_usage(run, total.usage);
  }
  tool_warning("%s: archive has no members", shown_text(archive->file_name).c_str());
  raise_status(run, exit_trouble);
}

// Directories and empty files are named as plainly as a file in no known format.
bool check_memfit_input(const char* path) {
  struct stat info {};
  const bool known = stat(path, &info) == 0;
  if (known && S_ISDIR(info.st_mode)) {
    tool_warning("%s: is a directory", shown_text(path).c_str());
    return false;
  }
  if (known && S_ISREG(info.st_mode) && info.st_size == 0) {
    tool_warning("%s: file is empty", shown_text(path).c_str());
    return false;
  }
  return check_input_file(path) >= 1;
}

void measure_file(memfit_run& run, const char* path) {
  if (!check_memfit_input(path)) {
    raise_status(run, exit_trouble);
    return;
  }
  mox* file = mox_open_read(path, nullptr);
  if (file == nullptr) {
    tool_library_warning(path);
    raise_status(run, exit_trouble);
    return;
  }
  run.foreign_warned = false;
  if (mox_recognise(file, MOX_FORMAT_ARCHIVE)) {
    measure_archive(run, file);
  } else {
    measure_object(run, file, path);
  }
  if (!mox_close(file)) {
    tool_library_warning(path);
    raise_status(run, exit_trouble);
  }
}

int list_devices(const std::string& pattern) {
  std::vector<device_row> rows;
  for (const device& entry : builtin_devices())
    if (name_matches(entry.name, pattern)) rows.push_back(device_row_of(entry));
  for (const board& entry : builtin_boards())
    if (name_matches(entry.name, pattern)) rows.push_back(board_row_of(entry));
  if (rows.empty()) {
    tool_warning("no device or board matches '%s'", shown_text(pattern).c_str());
    return exit_trouble;
  }
  print_device_list(std::cout, rows);
  return 0;
}

void finish_run(memfit_run& run) {
  if (run.settings.diff) {
    if (run.compared.size() != 2) {
      // Archives have several members and cannot be set against each other as one program.
      if (run.compared.size() > 2)
        tool_warning("--diff compares two programs or objects, not archives; --by-member takes an archive as a whole");
      raise_status(run, exit_trouble);
      return;
    }
    // The percentages and the free space are the new file's: the device it is built for now.
    const diff_sides sides{run.compared[0], run.compared[1], run.compared_limits[1]};
    const std::vector<std::string> failures =
        growth_failures(compare_usage(run.compared[0], run.compared[1]), run.settings.max_growth);
    if (run.settings.json) {
      print_json_diff(std::cout, sides, run.settings.symbols);
    } else if (run.settings.markdown) {
      print_markdown_diff(std::cout, sides, run.compared_verdicts[1], failures, run.settings.symbols);
    } else if (run.settings.html) {
      print_html_diff(std::cout, sides, run.compared_verdicts[1], failures,
                      run.settings.symbols.value_or(default_symbol_count));
    } else {
      print_diff(std::cout, sides, run.settings.symbols, run.settings.style);
    }
    for (const std::string& failure : failures) tool_warning("%s", failure.c_str());
    if (!failures.empty()) raise_status(run, exit_above);
    return;
  }
  // A JSON reader is owed a document even when no file could be read.
  if (run.settings.json) std::cout << (run.reported == 0 ? "[]\n" : "\n]\n");
  // So is a browser a page.
  if (run.settings.html) {
    if (run.reported == 0) print_html_start(std::cout);
    print_html_end(std::cout);
  }
}

int run_memfit(int argc, char** argv) {
  memfit_run run;
  run.settings = scan_all_options(argc, argv);
  if (run.settings.list_devices) return list_devices(*run.settings.list_devices);
  const int operands = argc - opt_index;
  if (operands == 0) fail_usage("no input files");
  if (run.settings.diff && operands != 2) fail_usage("--diff needs two files, old and new");
  for (int i = opt_index; i < argc; ++i) measure_file(run, argv[i]);
  finish_run(run);
  return run.exit_status;
}

}  // namespace

int memfit_main(int argc, char** argv) {
  char** expanded_arguments = tool_start_up(&argc, &argv, "memfit");
  int status = exit_trouble;
  try {
    status = run_memfit(argc, argv);
  } catch (const std::bad_alloc&) {
    // The containers of the report are the only things that allocate; running out is a file too
    // large to measure, not a crash.
    tool_warning("memory exhausted");
    status = exit_trouble;
  }
  if (expanded_arguments != nullptr) free_arguments(expanded_arguments);
  return status;
}

}  // namespace memfit
