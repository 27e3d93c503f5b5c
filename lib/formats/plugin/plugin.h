// The LTO plug-in target: in this program no plug-in is configured, so it never claims a file.
#pragma once

#include "lib/core/target.h"

namespace libmox {

extern const mox_target plugin_vec;

}  // namespace libmox
