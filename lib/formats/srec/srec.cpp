// The Motorola S-record target vectors. Their readers refuse every file until S-records are supported.
#include "lib/formats/srec/srec.h"

namespace libmox {
namespace {

consteval mox_target srec_target(const char* name, mox_flagword handle_flags) {
  mox_target t = generic_target(name, MOX_FLAVOUR_SREC, MOX_UNKNOWN_ENDIAN);
  t.handle_flags_mask = handle_flags;
  t.section_flags_mask = 0x173;
  return t;
}

}  // namespace

constexpr mox_target srec_vec = srec_target("srec", MOX_EXECUTABLE);
constexpr mox_target symbolsrec_vec = srec_target("symbolsrec", MOX_EXECUTABLE | MOX_HAS_SYMBOLS);
static_assert(all_slots_filled(srec_vec) && all_slots_filled(symbolsrec_vec));

}  // namespace libmox
