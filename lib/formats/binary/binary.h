// The raw binary target: any file as one section of bytes, used only when named.
#pragma once

#include "lib/core/target.h"

namespace libmox {

extern const mox_target binary_vec;

}  // namespace libmox
