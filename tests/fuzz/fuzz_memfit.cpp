// libFuzzer target: memfit's measuring of one input as an object, program, image or archive (its
// members included), the device note the library kept, the limits and verdict against a board,
// and every report; short inputs also go through the number parsers of the options.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "lib/mox.h"
#include "tests/fuzz/fuzz_walk.h"
#include "tool/memfit/attribute.h"
#include "tool/memfit/device_table.h"
#include "tool/memfit/diff.h"
#include "tool/memfit/limits.h"
#include "tool/memfit/numbers.h"
#include "tool/memfit/place.h"
#include "tool/memfit/writer.h"

using namespace libmox;
using namespace memfit;

namespace {

// Every writer, for the file alone and for the file compared with itself.
void write_every_report(const file_report& report) {
  const usage_diff diff = compare_usage(report.usage, report.usage);
  const comparison compared{report.usage, report.usage, report.limits, report.judged, diff, report.judged.failures};
  for (const report_format format :
       {report_format::table, report_format::json, report_format::markdown, report_format::html}) {
    std::ostringstream out;
    const writer_options options{3, {}, true};
    const std::unique_ptr<report_writer> writer = make_writer(format, out, options);
    writer->write_file(report);
    writer->finish_files();
    make_writer(format, out, options)->write_comparison(compared);
  }
}

void measure_and_report(mox* handle, const memfit_settings& settings) {
  file_usage usage;
  usage.file = "input";
  // Symbols are always placed: the symbol table is as hostile as the sections.
  if (!place_handle(handle, {settings.eeprom_image}, usage) || !attribute_symbols(handle, usage)) return;
  (void)check_note(settings, usage);
  const device_limits limits = resolve_limits(settings, usage);
  const verdict judged = judge(usage, limits, settings);
  write_every_report({usage, limits, judged});
}

void measure_input(const std::uint8_t* data, std::size_t size, const memfit_settings& settings) {
  mox* handle = mox_open_memory("input", nullptr, data, size);
  if (handle == nullptr) std::abort();
  if (mox_recognise(handle, MOX_FORMAT_ARCHIVE)) {
    (void)for_each_archive_member(handle, [&settings](mox* member) {
      if (mox_recognise(member, MOX_FORMAT_OBJECT)) measure_and_report(member, settings);
    });
  } else if (mox_recognise(handle, MOX_FORMAT_OBJECT)) {
    measure_and_report(handle, settings);
  }
  (void)mox_close(handle);
  mox_set_error(MOX_ERR_NONE);
}

void parse_numbers(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return;
  const std::optional<std::uint64_t> bytes = parse_size(text.c_str());
  const std::optional<typed_number> percent = parse_percent(text.c_str());
  if (!bytes || !percent || percent->mantissa == 0) return;
  // Any size and share the options allow: the text shown must be above the threshold.
  if (share_above(*bytes + 1, *bytes, *percent)) (void)share_text_above(*bytes + 1, *bytes, *percent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!fuzz_walk::initialise_library()) return 0;
  if (size < 64) parse_numbers(data, size);
  memfit_settings settings;
  settings.chosen_board = find_board(builtin_boards(), "uno");
  settings.fail_above = typed_number{905, 1};
  settings.warn_above = typed_number{50, 0};
  measure_input(data, size, settings);
  settings.chosen_board = nullptr;
  settings.eeprom_image = true;
  measure_input(data, size, settings);
  return 0;
}
