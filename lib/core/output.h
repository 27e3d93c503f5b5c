// Opening a file for writing and choosing what kind of file a new output handle becomes: the
// public calls are in mox/write.h; this header gives the library's writers the records they use.
#pragma once

#include "lib/core/handle.h"
#include "lib/core/target.h"
#include "mox/write.h"

