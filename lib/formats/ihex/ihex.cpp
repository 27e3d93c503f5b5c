// The Intel HEX target vector. Its reader refuses every file until the format is supported.
#include "lib/formats/ihex/ihex.h"

namespace libmox {
namespace {

consteval mox_target ihex_target() {
  mox_target t = generic_target("ihex", MOX_FLAVOUR_IHEX, MOX_UNKNOWN_ENDIAN);
  t.handle_flags_mask = MOX_NO_FLAGS;
  t.section_flags_mask = 0x103;
  t.is_local_label = generic_false_local_label;
  t.describe_symbol = generic_describe_nothing;
  return t;
}

}  // namespace

constexpr mox_target ihex_vec = ihex_target();
static_assert(all_slots_filled(ihex_vec));

}  // namespace libmox
