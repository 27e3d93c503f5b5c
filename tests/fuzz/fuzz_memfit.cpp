// libFuzzer target: memfit's measuring of one input as an object, program, image or archive (its
// members included), the device note the library kept, the limits and verdict against a board,
// and both reports; short inputs also go through the number parsers of the options.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "lib/mox.h"
#include "tests/fuzz/fuzz_walk.h"
#include "tool/memfit/device_table.h"
#include "tool/memfit/measure.h"
#include "tool/memfit/memfit_html.h"
#include "tool/memfit/memfit_report.h"

using namespace libmox;
using namespace memfit;

namespace {

void measure_and_report(mox* handle, const memfit_settings& settings) {
  file_usage usage;
  usage.file = "input";
  // Symbols are always placed: the symbol table is as hostile as the sections.
  if (!measure_handle(handle, settings.eeprom_image, usage, true)) return;
  if (usage.note && !implausible_note_reason(*usage.note).empty()) usage.note.reset();
  const device_limits limits = resolve_limits(settings, usage);
  const verdict judged = judge(usage, limits, settings);
  std::ostringstream out;
  print_human(out, usage, limits, judged, true, settings.eeprom_image, 3);
  print_json_file(out, usage, limits, judged, 3);
  print_diff(out, {usage, usage, limits}, 3);
  print_json_diff(out, {usage, usage, limits}, 3);
  print_markdown(out, usage, limits, judged, true, 3);
  print_markdown_diff(out, {usage, usage, limits}, judged, judged.failures, 3);
  print_html_start(out);
  print_html_file(out, usage, limits, judged);
  print_html_end(out);
  print_html_diff(out, {usage, usage, limits}, judged, judged.failures, 3);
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
