// libFuzzer target: arbitrary bytes read through both S-record targets, every section decoded and
// the symbols of the symbol listing read, and read again with the fast pass over data records
// turned off, which must make the same.
#include <cstddef>
#include <cstdint>

#include "lib/formats/srec/srec.h"
#include "tests/fuzz/fuzz_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!fuzz_walk::initialise_library()) return 0;
  // Every input goes through both readers: a listing is records behind a symbol block, and the
  // plain reader must cope with the block too.
  fuzz_walk::walk_text_object(data, size, "fuzz.srec", "srec");
  fuzz_walk::walk_text_object(data, size, "fuzz.sym", "symbolsrec");
  fuzz_walk::read_both_ways(data, size, "fuzz.srec", libmox::srec_vec, libmox::srec_careful_vec);
  fuzz_walk::read_both_ways(data, size, "fuzz.sym", libmox::symbolsrec_vec, libmox::symbolsrec_careful_vec);
  return 0;
}
