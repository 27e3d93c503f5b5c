// The object-file access library as the programs and tests of this tree see it: the public API
// of include/mox/ and the internals beside it.
#pragma once

#include "lib/archive/archive.h"
#include "lib/core/arch.h"
#include "lib/core/bytes.h"
#include "lib/core/error.h"
#include "lib/core/handle.h"
#include "lib/core/output.h"
#include "lib/core/recognise.h"
#include "lib/core/section.h"
#include "lib/core/registry.h"
#include "lib/core/target.h"
