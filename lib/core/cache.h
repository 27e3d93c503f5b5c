// The open-file cache: at most ten files open at once, reopened by name at their remembered position.
#pragma once

#include <cstdio>

#include "lib/core/bytes.h"

namespace libmox {

inline constexpr int LOOKUP_NO_OPEN = 1;
inline constexpr int LOOKUP_NO_SEEK = 2;
inline constexpr int LOOKUP_IGNORE_SEEK_ERROR = 4;

/// Without a descriptor limit to derive it from, ten open files keep well clear of any system's.
inline constexpr unsigned MOX_DEFAULT_CACHE_LIMIT = 10;

extern const mox_iovec mox_cache_iovec;

[[nodiscard]] bool _mox_cache_register(mox* handle);
[[nodiscard]] FILE* _mox_cache_open(mox* handle);
[[nodiscard]] FILE* mox_cache_lookup_worker(mox* handle, int options);
[[nodiscard]] bool _mox_cache_close(mox* handle);
[[nodiscard]] bool mox_cache_close_every();
[[nodiscard]] bool _mox_cache_pin(mox* handle, bool on, bool* previous);
[[nodiscard]] unsigned mox_cache_open_count();
/// Bytes in the read window of a file opened for reading; larger reads never come from it.
inline constexpr std::uint32_t MOX_READ_WINDOW_CAPACITY = 0x10000;
/// The common read of an open file: the bytes at its position are all in its read window, and the
/// file is the most recently used one or pinned, so nothing on the ring moves. Served means all
/// `size` bytes were read; failed, that the lock failed.
[[nodiscard]] mox_short_path _mox_cache_window_read(mox* handle, void* buffer, std::uint64_t size);
/// A move to `position` and a read there, on the same terms, in one step: what the two would
/// leave behind. Failed means the lock failed after the read.
[[nodiscard]] mox_short_path _mox_cache_window_read_at(mox* handle, std::uint64_t position, void* buffer,
                                                       std::uint64_t size);
/// The common move of such a file to a position from its start. Failed means the lock failed.
[[nodiscard]] mox_short_path _mox_cache_window_seek(mox* handle, std::int64_t position);
/// Frees the read window of a handle that goes away without its file being closed by the cache.
void _mox_cache_drop_window(mox* handle);

}  // namespace libmox
