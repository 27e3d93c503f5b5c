// libFuzzer target: arbitrary bytes read through the Intel HEX target, every section decoded, and
// read again with the fast pass over data records turned off, which must make the same.
#include <cstddef>
#include <cstdint>

#include "lib/formats/ihex/ihex.h"
#include "tests/fuzz/fuzz_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!fuzz_walk::initialise_library()) return 0;
  fuzz_walk::walk_text_object(data, size, "fuzz.hex", "ihex");
  fuzz_walk::read_both_ways(data, size, "fuzz.hex", libmox::ihex_vec, libmox::ihex_careful_vec);
  return 0;
}
