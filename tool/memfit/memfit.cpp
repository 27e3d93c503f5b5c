// The memfit program: options, the walk over files and archive members, and the exit status.
#include "tool/memfit/memfit.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/mox.h"
#include "support/checked_alloc.h"
#include "support/options.h"
#include "tool/memfit/memfit_report.h"
#include "tool/tool_support.h"

using namespace libmox;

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
};

struct memfit_run {
  memfit_settings settings;
  int exit_status = 0;
  std::vector<file_usage> usages;
};

void print_memfit_usage(std::FILE* stream, int status) {
  std::fprintf(stream, "Usage: %s [option(s)] file(s)\n", program_name);
  std::fprintf(stream, " Shows how much of a device's flash, RAM and EEPROM each file uses\n");
  std::fprintf(stream,
               " The options are:\n"
               "  --mcu=NAME              Take the device's sizes from the built-in table\n"
               "  --flash=SIZE            Flash size in bytes; K and M suffixes allowed\n"
               "  --ram=SIZE              RAM size\n"
               "  --eeprom=SIZE           EEPROM size\n"
               "  --eeprom-image          Count hex and S-record images as EEPROM, not flash\n"
               "  --format={human|json}   Select the report (default is human)\n"
               "  --diff                  Compare two files, old then new\n"
               "  --fail-above=PERCENT    Exit with status 1 when a region is above PERCENT\n"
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

void select_size(memfit_settings& settings, region_kind region, const char* option, const char* text) {
  settings.sizes[region] = parse_size(text);
  if (!settings.sizes[region]) fail_usage("%s: bad size '%s' (bytes, with an optional K or M suffix)", option, text);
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
    case OPTION_FORMAT:
      if (std::strcmp(opt_argument, "human") != 0 && std::strcmp(opt_argument, "json") != 0)
        fail_usage("--format: unknown format '%s' (human or json)", opt_argument);
      settings.json = std::strcmp(opt_argument, "json") == 0;
      return;
    case OPTION_FAIL_ABOVE:
      settings.fail_above = parse_percent(opt_argument);
      if (!settings.fail_above) fail_usage("--fail-above: bad percentage '%s'", opt_argument);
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
  int help = 0, version = 0, eeprom_image = 0, diff = 0;
  const long_option long_options[] = {
      {"diff", NO_ARGUMENT, &diff, 1},
      {"eeprom", REQUIRED_ARGUMENT, nullptr, OPTION_EEPROM},
      {"eeprom-image", NO_ARGUMENT, &eeprom_image, 1},
      {"fail-above", REQUIRED_ARGUMENT, nullptr, OPTION_FAIL_ABOVE},
      {"flash", REQUIRED_ARGUMENT, nullptr, OPTION_FLASH},
      {"format", REQUIRED_ARGUMENT, nullptr, OPTION_FORMAT},
      {"help", NO_ARGUMENT, &help, 1},
      {"mcu", REQUIRED_ARGUMENT, nullptr, OPTION_MCU},
      {"ram", REQUIRED_ARGUMENT, nullptr, OPTION_RAM},
      {"version", NO_ARGUMENT, &version, 1},
      {nullptr, NO_ARGUMENT, nullptr, 0},
  };
  for (;;) {
    const int option = scan_options(argc, argv, "hV", long_options, nullptr);
    if (option == -1) break;
    apply_option(settings, option, help, version);
  }
  if (version != 0) print_version_banner("memfit");
  if (help != 0) print_memfit_usage(stdout, 0);
  settings.eeprom_image = eeprom_image != 0;
  settings.diff = diff != 0;
  return settings;
}

void measure_object(memfit_run& run, mox* handle, const std::string& shown_name) {
  const char** matching = nullptr;
  if (!mox_recognise_listing(handle, MOX_FORMAT_OBJECT, &matching)) {
    tool_library_warning(shown_name.c_str());
    if (mox_get_error() == MOX_ERR_FORMAT_AMBIGUOUS) {
      print_matching_formats(matching);
    } else if (matching != nullptr) {
      mox_heap_free(static_cast<void*>(matching));
    }
    run.exit_status = exit_trouble;
    return;
  }
  file_usage usage;
  usage.file = shown_name;
  measure_handle(handle, run.settings.eeprom_image, usage);
  run.usages.push_back(std::move(usage));
}

void measure_archive(memfit_run& run, mox* archive) {
  const bool walked = for_each_archive_member(archive, [&run, archive](mox* member) {
    measure_object(run, member, std::string(archive->file_name) + "(" + member->file_name + ")");
  });
  if (walked) return;
  tool_library_warning(archive->file_name);
  run.exit_status = exit_trouble;
}

void measure_file(memfit_run& run, const char* path) {
  if (check_input_file(path) < 1) {
    run.exit_status = exit_trouble;
    return;
  }
  mox* file = mox_open_read(path, nullptr);
  if (file == nullptr) {
    tool_library_warning(path);
    run.exit_status = exit_trouble;
    return;
  }
  if (mox_recognise(file, MOX_FORMAT_ARCHIVE)) {
    measure_archive(run, file);
  } else {
    measure_object(run, file, path);
  }
  if (!mox_close(file)) {
    tool_library_warning(path);
    run.exit_status = exit_trouble;
  }
}

void report_run(memfit_run& run) {
  std::vector<device_limits> limits;
  for (const file_usage& usage : run.usages) limits.push_back(resolve_limits(run.settings, usage));
  if (run.settings.diff && run.settings.json) {
    print_json_diff(run.usages[0], run.usages[1]);
  } else if (run.settings.diff) {
    print_diff(run.usages[0], run.usages[1]);
  } else if (run.settings.json) {
    print_json(run.usages, limits);
  } else {
    for (std::size_t i = 0; i < run.usages.size(); ++i)
      print_human(run.usages[i], limits[i], i == 0, run.settings.eeprom_image);
  }
  if (!run.settings.fail_above) return;
  bool above = false;
  for (std::size_t i = 0; i < run.usages.size(); ++i)
    above = report_regions_above(run.usages[i], limits[i], *run.settings.fail_above) || above;
  if (above && run.exit_status == 0) run.exit_status = exit_above;
}

}  // namespace

int memfit_main(int argc, char** argv) {
  char** expanded_arguments = tool_start_up(&argc, &argv, "memfit");
  memfit_run run;
  run.settings = scan_all_options(argc, argv);
  const int operands = argc - opt_index;
  if (operands == 0) fail_usage("no input files");
  if (run.settings.diff && operands != 2) fail_usage("--diff needs two files, old and new");
  for (int i = opt_index; i < argc; ++i) measure_file(run, argv[i]);
  if (run.settings.diff && run.usages.size() != 2) {
    // Archives have several members and cannot be set against each other as one program.
    if (run.exit_status == 0) tool_warning("--diff compares two programs or objects, not archives");
    run.exit_status = exit_trouble;
  } else if (!run.usages.empty()) {
    report_run(run);
  }
  if (expanded_arguments != nullptr) free_arguments(expanded_arguments);
  return run.exit_status;
}
