// The Verilog hex target, which the library can only write.
#pragma once

#include "lib/core/target.h"

namespace libmox {

extern const mox_target verilog_vec;

/// Output settings of one Verilog output handle (after mox_set_format): bytes per word (1 unless
/// changed; 0 is refused) and the order of bytes within a word. With MOX_UNKNOWN_ENDIAN the
/// words are little-endian only when the handle's target stores data little-endian.
[[nodiscard]] bool verilog_set_output_options(mox* handle, unsigned data_width, mox_endian data_order);

}  // namespace libmox
