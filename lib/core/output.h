// Opening a file for writing and choosing what kind of file a new output handle becomes.
#pragma once

#include "mox/write.h"
#include "lib/core/handle.h"
#include "lib/core/target.h"

namespace libmox {

}  // namespace libmox
