// The Verilog hex target vector: output only, so it never recognises a file.
#include "lib/formats/verilog/verilog.h"

namespace libmox {
namespace {

consteval mox_target verilog_target() {
  mox_target t = generic_target("verilog", MOX_FLAVOUR_VERILOG, MOX_UNKNOWN_ENDIAN);
  t.handle_flags_mask = MOX_EXECUTABLE;
  t.section_flags_mask = 0x173;
  t.is_local_label = generic_false_local_label;
  t.describe_symbol = generic_describe_nothing;
  return t;
}

}  // namespace

constexpr mox_target verilog_vec = verilog_target();
static_assert(all_slots_filled(verilog_vec));

}  // namespace libmox
