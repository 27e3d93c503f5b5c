// The Tektronix extended hex target vector. Its reader refuses every file until the format is supported.
#include "lib/formats/tekhex/tekhex.h"

namespace libmox {
namespace {

consteval mox_target tekhex_target() {
  mox_target t = generic_target("tekhex", MOX_FLAVOUR_TEKHEX, MOX_UNKNOWN_ENDIAN);
  t.handle_flags_mask = MOX_EXECUTABLE | MOX_HAS_SYMBOLS;
  t.section_flags_mask = 0x173;
  return t;
}

}  // namespace

constexpr mox_target tekhex_vec = tekhex_target();
static_assert(all_slots_filled(tekhex_vec));

}  // namespace libmox
