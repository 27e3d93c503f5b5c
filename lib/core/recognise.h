// Format recognition: which target reads a handle as an object, archive or core file.
#pragma once

#include <span>

#include "lib/core/handle.h"
#include "lib/core/helpers.h"
#include "lib/core/registry.h"
#include "mox/mox.h"

namespace libmox {

/// Recognition over the given candidates (at most ten, in order), which `summary` describes, with
/// the given default vector; mox_recognise_listing passes the registry, its summary and the
/// library's default.
[[nodiscard]] bool _mox_recognise_among(mox* handle, mox_format format, const char*** matching,
                                        std::span<const mox_target* const> registry,
                                        const mox_registry_summary& summary, const mox_target* default_vector);
void _mox_classify_lto(mox* handle);

}  // namespace libmox
