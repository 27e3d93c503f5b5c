// libFuzzer target: arbitrary bytes read through the Tektronix extended hex target, every section
// decoded and the symbols read.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!fuzz_walk::initialise_library()) return 0;
  fuzz_walk::walk_text_object(data, size, "fuzz.tek", "tekhex");
  return 0;
}
