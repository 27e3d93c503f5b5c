// memfit's options: scanned into the settings record, with the usage text and the errors of a wrong command line.
#include "tool/memfit/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/options.h"
#include "tool/tool_support.h"

using namespace libmox;

namespace memfit {

namespace {

// Codes for the options that take or may take an argument. They start at 300, past every
// single-character code such as 'h' or 'V', so apply_option can handle both kinds in one switch.
// Flag options need no code here: the scanner stores 1 through their pointer in long_options and
// returns 0.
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

// How --color was answered. use_colour turns this into the yes or no that the report style keeps.
enum class colour_choice : std::uint8_t { automatic, always, never };

// Prints to `stream` and always ends the program, so a caller never continues. --help passes
// stdout and 0; an option the scanner rejects passes stderr and exit_trouble.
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

// Looks the name up in the built-in devices, ignoring case. When nothing matches, it warns with up
// to three names nearest by edit distance (table order breaks ties) and exits with exit_trouble,
// so on return settings.mcu is never null.
void select_mcu(memfit_settings& settings, const char* name) {
  settings.mcu = find_device(builtin_devices(), name);
  if (settings.mcu != nullptr) return;
  std::string nearest;
  for (const std::string& candidate : closest_device_names(builtin_devices(), name, 3))
    nearest += (nearest.empty() ? "" : ", ") + candidate;
  tool_warning("%s: unknown device; closest: %s", name, nearest.c_str());
  std::exit(exit_trouble);
}

// Works like select_mcu, but an unknown board is answered with the full list of boards, in table
// order, instead of the nearest names.
void select_board(memfit_settings& settings, const char* name) {
  settings.chosen_board = find_board(builtin_boards(), name);
  if (settings.chosen_board != nullptr) return;
  std::string known;
  for (const board& entry : builtin_boards()) known += (known.empty() ? "" : ", ") + entry.name;
  tool_warning("%s: unknown board; known: %s", name, known.c_str());
  std::exit(exit_trouble);
}

// Stores the parsed size for `region`. It exits through fail_usage when parse_size gives nothing
// (not a number, zero, or past 32 bits) or when the size is past the region's window. The option
// name in the message is rebuilt from the region, so a bad --ram is reported as "--ram".
void select_size(memfit_settings& settings, region_kind region, const char* text) {
  const std::string option = std::string("--") + region_name(region);
  settings.sizes[region] = parse_size(text);
  if (!settings.sizes[region])
    fail_usage("%s: bad size '%s' (bytes, with an optional K or M suffix)", option.c_str(), text);
  // A size past the region's window of the address space cannot be a device's.
  const std::uint64_t window = window_size(region);
  if (*settings.sizes[region] > window)
    fail_usage("%s: %s is larger than the %s address space (%" PRIu64 " bytes)", option.c_str(), text,
               region_name(region), window);
}

// BYTES for every region, or REGION=BYTES pairs separated by commas for some.
void select_max_growth(memfit_settings& settings, const char* text) {
  // Without '=', the one size is the limit for every region and replaces any per-region limits set
  // by an earlier --max-growth.
  if (std::strchr(text, '=') == nullptr) {
    const std::optional<std::uint64_t> bytes = parse_size(text);
    if (!bytes) fail_usage("--max-growth: bad size '%s' (bytes, with an optional K or M suffix)", text);
    settings.max_growth.fill(bytes);
    return;
  }
  // Each comma-separated item must be REGION=BYTES, and regions not named keep what they held. For
  // example, "--max-growth=100 --max-growth=ram=10" limits every region to 100 bytes except RAM,
  // which gets 10. A region named twice keeps its last value.
  std::string rest = text;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string item = rest.substr(0, comma);
    // When no comma is left, the item is the rest of the text. A trailing comma leaves `rest`
    // empty and ends the loop, so "flash=512," is accepted.
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    const std::size_t equals = item.find('=');
    // With no '=', substr(0, npos) passes the whole item. The equals check below refuses it
    // whatever region_named returns, and since fail_usage does not return, the size is only read
    // past a real '='.
    const std::optional<region_kind> region = region_named(std::string_view(item).substr(0, equals));
    if (equals == std::string::npos || !region)
      fail_usage("--max-growth: '%s' is not REGION=BYTES (flash, ram, eeprom, fuse, lock or signature)", item.c_str());
    const std::optional<std::uint64_t> bytes = parse_size(item.c_str() + equals + 1);
    if (!bytes) fail_usage("--max-growth: bad size in '%s' (bytes, with an optional K or M suffix)", item.c_str());
    settings.max_growth[*region] = bytes;
  }
}

void select_format(memfit_settings& settings, const char* text) {
  const auto named = std::find_if(report_format_names.begin(), report_format_names.end(),
                                  [text](const char* name) { return std::strcmp(text, name) == 0; });
  if (named == report_format_names.end())
    fail_usage("--format: unknown format '%s' (human, json, markdown or html)", text);
  // A format's value is its name's position, so report_format_names must list the names in the
  // order of report_format's enumerators.
  settings.format = static_cast<report_format>(named - report_format_names.begin());
}

colour_choice parse_colour(const char* text) {
  if (std::strcmp(text, "auto") == 0) return colour_choice::automatic;
  if (std::strcmp(text, "always") == 0) return colour_choice::always;
  if (std::strcmp(text, "never") == 0) return colour_choice::never;
  // fail_usage does not return, so an unknown word never reaches the end of the function without a
  // value.
  fail_usage("--color: unknown choice '%s' (auto, always or never)", text);
}

// Colour codes are for a person at a terminal: never in a file, a pipe or a CI log, nor for
// anyone who set NO_COLOR, unless asked for by name.
bool use_colour(colour_choice choice) {
  // An explicit always or never wins. Auto colours only when standard output is a terminal and
  // NO_COLOR is unset or empty.
  if (choice != colour_choice::automatic) return choice == colour_choice::always;
  const char* no_colour = std::getenv("NO_COLOR");
  return isatty(STDOUT_FILENO) != 0 && (no_colour == nullptr || *no_colour == '\0');
}

// Applies one code returned by the scanner. opt_argument holds the option's text, or null for an
// optional-argument option given without "=".
void apply_option(memfit_settings& settings, int option, int& help, int& version) {
  switch (option) {
    case 0:
      return;  // a flag option; the scanner has already set it
    case OPTION_FLASH:
      return select_size(settings, region_kind::flash, opt_argument);
    case OPTION_RAM:
      return select_size(settings, region_kind::ram, opt_argument);
    case OPTION_EEPROM:
      return select_size(settings, region_kind::eeprom, opt_argument);
    case OPTION_MCU:
      return select_mcu(settings, opt_argument);
    case OPTION_BOARD:
      return select_board(settings, opt_argument);
    case OPTION_BOOT_SIZE:
      settings.boot_size = parse_size(opt_argument);
      if (!settings.boot_size)
        fail_usage("--boot-size: bad size '%s' (bytes, with an optional K or M suffix)", opt_argument);
      return;
    case OPTION_LIST_DEVICES:
      // A bare --list-devices keeps an empty pattern, which name_matches finds in every name.
      settings.list_devices = opt_argument != nullptr ? opt_argument : "";
      return;
    case OPTION_FORMAT:
      return select_format(settings, opt_argument);
    case OPTION_SYMBOLS:
      settings.symbols = opt_argument != nullptr ? parse_count(opt_argument) : default_list_count;
      if (!settings.symbols) fail_usage("--symbols: bad count '%s' (a whole number)", opt_argument);
      return;
    case OPTION_MAX_GROWTH:
      return select_max_growth(settings, opt_argument);
    case OPTION_COLOR:
      // The choice takes effect at once and overrides the automatic choice made before scanning;
      // with several --color options, the last one wins.
      settings.style.colour = use_colour(parse_colour(opt_argument));
      return;
    case OPTION_BY_MEMBER:
      settings.by_member = opt_argument != nullptr ? parse_count(opt_argument) : default_list_count;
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
    // Any other code, such as one the scanner returns for an unknown option or a missing argument,
    // prints the usage to stderr and exits.
    default:
      print_memfit_usage(stderr, exit_trouble);
  }
}

}  // namespace

// vsnprintf cuts the message to 511 characters. It is printed as one warning, and the program
// exits with exit_trouble.
void fail_usage(const char* format, ...) {
  char message[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  tool_warning("%s", message);
  std::exit(exit_trouble);
}

memfit_settings scan_all_options(int argc, char** argv) {
  memfit_settings settings;
  // The flag options need int variables because the scanner writes through the int pointers in
  // long_options; they are turned into bools after the loop.
  int help = 0, version = 0, eeprom_image = 0, diff = 0, human_sizes = 0;
  // Set before the loop so that a --color option, applied during scanning, can replace it.
  settings.style.colour = use_colour(colour_choice::automatic);
  // The last entry, with a null name, ends the table for the scanner.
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
  // A bad option argument ends the program inside this loop, so "--flash=bad --help" reports the
  // bad size instead of printing the usage.
  for (;;) {
    const int option = scan_options(argc, argv, "hV", long_options, nullptr);
    if (option == -1) break;
    apply_option(settings, option, help, version);
  }
  // Version and help are handled only after every option has been applied, version first.
  if (version != 0) print_version_banner("memfit");
  if (help != 0) print_memfit_usage(stdout, 0);
  // Checked after the loop, so the order of --mcu and --board on the command line does not matter.
  if (settings.mcu != nullptr && settings.chosen_board != nullptr)
    fail_usage("--mcu and --board both name the device; give one");
  settings.eeprom_image = eeprom_image != 0;
  settings.diff = diff != 0;
  settings.style.human_sizes = human_sizes != 0;
  // Also checked after the loop, so --max-growth may come before --diff; a limit on any one region
  // is enough to require --diff.
  const bool growth_limited = std::any_of(settings.max_growth.begin(), settings.max_growth.end(),
                                          [](const auto& bytes) { return bytes.has_value(); });
  if (growth_limited && !settings.diff) fail_usage("--max-growth needs --diff");
  return settings;
}

}  // namespace memfit
