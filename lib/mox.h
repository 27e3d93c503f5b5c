// The object-file access library as its clients see it.
#pragma once

#if __cplusplus < 202002L
#error "the mox headers need C++20 or newer (-std=c++20)"
#endif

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
