// libFuzzer target: the whole tool path for one file, from the file check to all three report
// layouts with common symbols counted and totals kept.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/mox.h"
#include "tool/driver.h"
#include "tool/report.h"
#include "tool/settings.h"
#include "tool/tool_support.h"

using namespace libmox;

namespace {

const char* input_path() {
  static const std::string path = [] {
    char directory[] = "/tmp/fuzz-size-XXXXXX";
    if (mkdtemp(directory) == nullptr) std::abort();
    return std::string(directory) + "/input.o";
  }();
  return path.c_str();
}

bool write_file(const char* path, const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && ok;
}

bool symbols_readable(mox* handle) {
  if ((handle->flags & MOX_HAS_SYMBOLS) == 0 || (handle->flags & (MOX_EXECUTABLE | MOX_DYNAMIC)) != 0) return true;
  if (mox_symbol_table_bound(handle) < 0) return false;
  return for_each_symbol(handle, [](mox*, const mox_symbol*) {}) >= 0;
}

// With common symbols asked for, an unreadable symbol table ends the tool on purpose; such a
// file is then reported without them, so that the run can go on.
bool common_symbols_readable(const char* path) {
  mox* handle = mox_open_read(path, nullptr);
  if (handle == nullptr) return true;
  bool readable = true;
  if (mox_recognise(handle, MOX_FORMAT_ARCHIVE)) {
    readable = false;  // members are not checked one by one here
  } else if (mox_recognise(handle, MOX_FORMAT_OBJECT) || mox_recognise(handle, MOX_FORMAT_CORE)) {
    readable = symbols_readable(handle);
  }
  (void)mox_close(handle);
  return readable;
}

bool set_up() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return false;
  if (mox_init_library() != MOX_ABI_VERSION) return false;
  select_default_target();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = set_up();
  if (!ready || !write_file(input_path(), data, size)) return 0;
  size_settings settings;
  settings.common = common_symbols_readable(input_path());
  settings.totals = true;
  settings.radix = size != 0 ? static_cast<size_radix>(data[0] % 3) : RADIX_DECIMAL;
  for (const size_layout layout : {LAYOUT_BERKELEY, LAYOUT_SYSV, LAYOUT_ZOT}) {
    settings.layout = layout;
    size_run run(settings);
    report_file(run, input_path());
    run.report.print_totals_line();
  }
  return 0;
}
