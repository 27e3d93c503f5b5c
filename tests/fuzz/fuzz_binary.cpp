// libFuzzer target: arbitrary bytes read through the raw binary target, named as the tool names it.
#include <cstddef>
#include <cstdint>

#include "lib/mox.h"
#include "tests/fuzz/fuzz_walk.h"

using namespace libmox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!fuzz_walk::initialise_library()) return 0;
  mox* handle = mox_open_memory("fuzz.bin", "binary", data, size);
  if (handle == nullptr) return 0;
  // Asking for an archive first is what the tool does, and must leave the handle usable.
  if (!mox_recognise(handle, MOX_FORMAT_ARCHIVE) && mox_recognise(handle, MOX_FORMAT_OBJECT)) {
    fuzz_walk::read_sections(handle);
    fuzz_walk::read_symbols(handle);
  }
  (void)mox_close(handle);
  return 0;
}
