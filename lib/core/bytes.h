// Byte I/O of handles: member-relative positions, in-memory files, caller callbacks, file sizes and times.
#pragma once

#include <cstdint>
#include <cstdio>

#include "lib/core/handle.h"
#include "mox/mox.h"

namespace libmox {

/// The eight byte operations behind a handle, in slot order.
struct mox_iovec {
  std::int64_t (*read)(mox* handle, void* buffer, std::uint64_t size);
  std::int64_t (*write)(mox* handle, const void* data, std::uint64_t size);
  std::int64_t (*tell)(mox* handle);
  int (*seek)(mox* handle, std::int64_t position, int mode);
  int (*close)(mox* handle);
  int (*flush)(mox* handle);
  int (*status)(mox* handle, mox_stat_info* info);
  void* (*map)(mox* handle, void* address, std::uint64_t length, int protection, int flags, std::int64_t offset,
               void** base, std::uint64_t* mapped_length);
};

/// The stream of an in-memory handle.
struct mox_memory_buffer {
  std::uint64_t size;
  std::uint64_t capacity;
  std::uint8_t* bytes;  // general heap
};

/// The stream of a handle that reads through caller routines; lives in the handle's pool.
struct mox_callback_stream {
  void* stream;
  mox_callback_read_fn read;
  mox_callback_close_fn close;
  mox_callback_status_fn status;
  std::int64_t position;
};

extern const mox_iovec mox_memory_iovec;
extern const mox_iovec mox_callback_iovec;

[[nodiscard]] FILE* _mox_platform_open(const char* path, const char* mode);
/// Opens a file for reading without waiting on it (a FIFO waits for a writer, a terminal or an
/// idle pipe for input); `ordinary` tells whether it is a regular file. Null with errno set.
[[nodiscard]] FILE* _mox_platform_open_checked(const char* path, bool& ordinary);

/// What a short path of the byte layer did with a request: served it, left it to the general path
/// having done nothing, or failed it (a lock that failed after the work).
enum class mox_short_path : std::uint8_t { served, not_served, failed };

/// Which way byte requests may go: the short paths wherever they serve (every caller of the
/// library), or only the general path (tests, which run the same requests both ways and compare).
enum class mox_byte_paths : std::uint8_t { short_first, general_only };
/// mox_read, mox_seek and mox_read_at, going the given way.
[[nodiscard]] std::int64_t _mox_read_by(mox_byte_paths paths, void* buffer, std::uint64_t size, mox* handle);
[[nodiscard]] int _mox_seek_by(mox_byte_paths paths, mox* handle, std::int64_t position, int mode);
[[nodiscard]] bool _mox_read_at_by(mox_byte_paths paths, mox* handle, std::uint64_t position, void* buffer,
                                   std::uint64_t size);

/// A seek to `position` and a read of `size` bytes there in one step, served from the open-file
/// cache's window when it holds them all, and leaving what the two would.
[[nodiscard]] mox_short_path _mox_window_read_at(mox* handle, std::uint64_t position, void* buffer,
                                                 std::uint64_t size);

/// Reads `read_size` bytes from the current position into a new heap block of `alloc_size` bytes.
/// A read size larger than a known file size fails with "file truncated" before allocating.
[[nodiscard]] void* _mox_read_new_buffer(mox* handle, std::uint64_t alloc_size, std::uint64_t read_size);
/// The same into the handle's pool; a short read leaves the block in the pool.
[[nodiscard]] void* _mox_read_into_pool(mox* handle, std::uint64_t alloc_size, std::uint64_t read_size);

}  // namespace libmox
