// libFuzzer target: recognise arbitrary bytes as an object or a core file, walk its sections and
// read its symbols.
#include <cstddef>
#include <cstdint>

#include "lib/mox.h"
#include "tests/fuzz/fuzz_walk.h"

using namespace libmox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!fuzz_walk::initialise_library()) return 0;
  mox* handle = mox_open_memory("fuzz.o", nullptr, data, size);
  if (handle == nullptr) return 0;
  // The last byte decides whether compressed sections are presented decompressed.
  if (size != 0 && (data[size - 1] & 1) != 0) handle->flags |= MOX_DECOMPRESS;
  if (mox_recognise(handle, MOX_FORMAT_OBJECT)) {
    fuzz_walk::read_sections(handle);
    fuzz_walk::read_symbols(handle);
  } else if (mox_recognise(handle, MOX_FORMAT_CORE)) {
    fuzz_walk::read_sections(handle);
    (void)mox_core_command(handle);
  }
  (void)mox_close(handle);
  return 0;
}
