// The Tektronix extended hex target.
#pragma once

#include "lib/core/target.h"

namespace libmox {

extern const mox_target tekhex_vec;

}  // namespace libmox
