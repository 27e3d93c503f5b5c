// The Motorola S-record targets, with and without a symbol listing.
#pragma once

#include "lib/core/target.h"

namespace libmox {

extern const mox_target srec_vec;
extern const mox_target symbolsrec_vec;
/// The same targets with the fast pass over data records turned off, so that tests and fuzz
/// targets can read the same bytes both ways and compare what they make.
extern const mox_target srec_careful_vec;
extern const mox_target symbolsrec_careful_vec;

}  // namespace libmox
