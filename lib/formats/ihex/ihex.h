// The Intel HEX target.
#pragma once

#include "lib/core/target.h"

namespace libmox {

extern const mox_target ihex_vec;
/// The same target with the fast pass over data records turned off, so that tests and fuzz
/// targets can read the same bytes both ways and compare what they make.
extern const mox_target ihex_careful_vec;

}  // namespace libmox
