// The registry of target vectors in recognition order, the default target, and selection by name.
#pragma once

#include <array>
#include <cstddef>

#include "lib/core/target.h"
#include "mox/mox.h"

namespace libmox {

inline constexpr std::size_t MOX_REGISTRY_LENGTH = 11;  // counting the terminator

/// The registry in recognition order, ending with null.
extern const std::array<const mox_target*, MOX_REGISTRY_LENGTH> mox_target_registry;

[[nodiscard]] const mox_target* mox_select_target(const char* name, mox* handle);
using mox_target_predicate_fn = bool (*)(const mox_target* target, void* arg);
[[nodiscard]] const mox_target* mox_first_target_where(mox_target_predicate_fn predicate, void* arg);

}  // namespace libmox
