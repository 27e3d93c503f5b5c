// The Motorola S-record targets, with and without a symbol listing.
#pragma once

#include "lib/core/target.h"

namespace libmox {

extern const mox_target srec_vec;
extern const mox_target symbolsrec_vec;

}  // namespace libmox
