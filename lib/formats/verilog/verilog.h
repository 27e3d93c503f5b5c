// The Verilog hex target, which the library can only write.
#pragma once

#include "lib/core/target.h"

namespace libmox {

extern const mox_target verilog_vec;

}  // namespace libmox
