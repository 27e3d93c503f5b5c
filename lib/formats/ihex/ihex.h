// The Intel HEX target.
#pragma once

#include "lib/core/target.h"

namespace libmox {

extern const mox_target ihex_vec;

}  // namespace libmox
