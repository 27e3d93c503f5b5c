// The open-file cache: at most ten files open at once, reopened by name at their remembered position.
#pragma once

#include <cstdio>

#include "lib/core/bytes.h"

namespace libmox {

inline constexpr int LOOKUP_NO_OPEN = 1;
inline constexpr int LOOKUP_NO_SEEK = 2;
inline constexpr int LOOKUP_IGNORE_SEEK_ERROR = 4;

extern const mox_iovec mox_cache_iovec;

[[nodiscard]] bool _mox_cache_register(mox* handle);
[[nodiscard]] FILE* _mox_cache_open(mox* handle);
[[nodiscard]] FILE* mox_cache_lookup_worker(mox* handle, int options);
[[nodiscard]] bool _mox_cache_close(mox* handle);
[[nodiscard]] bool mox_cache_close_every();
[[nodiscard]] bool _mox_cache_pin(mox* handle, bool on, bool* previous);
[[nodiscard]] unsigned mox_cache_open_count();
/// Frees the read window of a handle that goes away without its file being closed by the cache.
void _mox_cache_drop_window(mox* handle);

}  // namespace libmox
