// The memfit program: the walk over files and archive members, each taken through the stages
// read -> place -> attribute -> judge -> write, and the exit status.
#include "tool/memfit/memfit.h"

#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "lib/mox.h"
#include "support/checked_alloc.h"
#include "support/options.h"
#include "tool/memfit/attribute.h"
#include "tool/memfit/command_line.h"
#include "tool/memfit/diff.h"
#include "tool/memfit/limits.h"
#include "tool/memfit/place.h"
#include "tool/memfit/report_text.h"
#include "tool/memfit/writer.h"
#include "tool/tool_support.h"

using namespace libmox;

namespace memfit {

namespace {

constexpr int exit_above = 1;

/// One file through the judging stage, kept by --diff until both sides are read.
struct judged_file {
  file_usage usage;
  device_limits limits;
  verdict judged;
};

struct memfit_run {
  memfit_settings settings;
  std::unique_ptr<report_writer> writer;
  int exit_status = 0;
  std::vector<judged_file> compared;  // --diff keeps its two sides until both are read
  bool foreign_warned = false;        // the warning about a file that is not for an AVR, once a file
};

void raise_status(memfit_run& run, int status) { run.exit_status = std::max(run.exit_status, status); }

// Figures read from a file are believed only when they can describe a device; the warnings name
// the file so that a CI log says which one.
void check_inputs(memfit_run& run, file_usage& usage) {
  const std::string file = shown_text(usage.file);
  if (!usage.foreign_target.empty() && !run.foreign_warned) {
    tool_warning("%s: not an AVR file (%s); its sections are placed as if it were one", file.c_str(),
                 usage.foreign_target.c_str());
    run.foreign_warned = true;
  }
  for (const std::string& message : check_note(run.settings, usage))
    tool_warning("%s: %s", file.c_str(), message.c_str());
}

void print_verdict(memfit_run& run, const std::string& file, const verdict& judged) {
  for (const std::string& warning : judged.warnings) tool_warning("%s: warning: %s", file.c_str(), warning.c_str());
  for (const std::string& failure : judged.failures) tool_warning("%s: %s", file.c_str(), failure.c_str());
  if (!judged.failures.empty()) raise_status(run, exit_above);
  if (!judged.no_limits) return;
  // A gate that passes because no limits were found would hide a wrong build set-up.
  tool_warning("%s: no device limits to check against; give --mcu, or --flash, --ram and --eeprom", file.c_str());
  raise_status(run, exit_trouble);
}

// Judges one file and writes it as soon as it is measured, so nothing is kept from one file to
// the next but what --diff compares.
void report_usage(memfit_run& run, file_usage& usage) {
  check_inputs(run, usage);
  device_limits limits = resolve_limits(run.settings, usage);
  // The problem is named among the failures below; it is a wrong command line, not a file too large.
  if (!limits.problem.empty()) raise_status(run, exit_trouble);
  verdict judged = judge(usage, limits, run.settings);
  const std::string file = shown_text(usage.file);
  if (run.settings.diff) {
    run.compared.push_back({std::move(usage), std::move(limits), judged});
  } else {
    run.writer->write_file({usage, limits, judged});
  }
  print_verdict(run, file, judged);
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
  const bool with_symbols = run.settings.symbols.has_value() || run.settings.format == report_format::html;
  if (!place_handle(handle, {run.settings.eeprom_image}, usage) ||
      (with_symbols && !attribute_symbols(handle, usage))) {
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
  total.usage.layout = layout_kind::names;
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

// Both sides are compared once; the growth gate and the writer get the same comparison.
void compare_files(memfit_run& run) {
  if (run.compared.size() != 2) {
    // Archives have several members and cannot be set against each other as one program.
    if (run.compared.size() > 2)
      tool_warning("--diff compares two programs or objects, not archives; --by-member takes an archive as a whole");
    raise_status(run, exit_trouble);
    return;
  }
  const judged_file& old_side = run.compared[0];
  const judged_file& new_side = run.compared[1];
  const usage_diff diff = compare_usage(old_side.usage, new_side.usage);
  const std::vector<std::string> growth = growth_failures(diff, run.settings.max_growth);
  // The percentages and the free space are the new file's: the device it is built for now.
  run.writer->write_comparison({old_side.usage, new_side.usage, new_side.limits, new_side.judged, diff, growth});
  for (const std::string& failure : growth) tool_warning("%s", failure.c_str());
  if (!growth.empty()) raise_status(run, exit_above);
}

int run_memfit(int argc, char** argv) {
  memfit_run run;
  run.settings = scan_all_options(argc, argv);
  if (run.settings.list_devices) return list_devices(*run.settings.list_devices);
  const writer_options options{run.settings.symbols, run.settings.style, run.settings.eeprom_image};
  run.writer = make_writer(run.settings.format, std::cout, options);
  const int operands = argc - opt_index;
  if (operands == 0) fail_usage("no input files");
  if (run.settings.diff && operands != 2) fail_usage("--diff needs two files, old and new");
  for (int i = opt_index; i < argc; ++i) measure_file(run, argv[i]);
  if (run.settings.diff) {
    compare_files(run);
  } else {
    run.writer->finish_files();
  }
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
