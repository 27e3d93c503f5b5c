// Byte I/O of handles: member-relative positions, in-memory files, caller callbacks, file sizes and times.
#pragma once

#include <cstdint>
#include <cstdio>

#include "lib/core/handle.h"

namespace libmox {

/// What a status operation reports about the bytes behind a handle.
struct mox_stat_info {
  std::int64_t size;
  std::int64_t mtime;
  std::int64_t uid;
  std::int64_t gid;
  std::uint32_t mode;
};

inline constexpr int MOX_SEEK_SET = 0;
inline constexpr int MOX_SEEK_CUR = 1;
inline constexpr int MOX_SEEK_END = 2;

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

/// Positioned read of a caller callback handle: bytes read, or negative.
using mox_callback_read_fn = std::int64_t (*)(mox* handle, void* stream, void* buffer, std::uint64_t size,
                                              std::int64_t position);
using mox_callback_close_fn = int (*)(mox* handle, void* stream);
using mox_callback_status_fn = int (*)(mox* handle, void* stream, mox_stat_info* info);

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

[[nodiscard]] std::int64_t mox_read(void* buffer, std::uint64_t size, mox* handle);
[[nodiscard]] std::int64_t mox_write(const void* data, std::uint64_t size, mox* handle);
[[nodiscard]] int mox_seek(mox* handle, std::int64_t position, int mode);
[[nodiscard]] std::int64_t mox_tell(mox* handle);
[[nodiscard]] int mox_flush(mox* handle);
/// The status of the file behind a handle. For an archive member that is the archive's (its size
/// and date); a member's own date, owner, group, mode and size come from mox_stat_member.
[[nodiscard]] int mox_stat(mox* handle, mox_stat_info* info);
/// An archive member's own date, owner, group and mode from its header, and its data size; 0, or
/// -1 with "invalid operation" when the handle is not an archive member.
[[nodiscard]] int mox_stat_member(mox* member, mox_stat_info* info);
/// Usable size in bytes; 0 when unknown (callers then skip their checks against the file size).
[[nodiscard]] std::uint64_t mox_file_size_limit(mox* handle);
[[nodiscard]] std::int64_t mox_file_mtime(mox* handle);
[[nodiscard]] std::int64_t mox_current_time(std::int64_t default_time);
[[nodiscard]] FILE* _mox_platform_open(const char* path, const char* mode);

/// Opens a handle that reads through caller routines.
[[nodiscard]] mox* mox_open_callbacks(const char* name, const char* target_name, void* stream,
                                      mox_callback_read_fn read, mox_callback_close_fn close,
                                      mox_callback_status_fn status);

/// Reads exactly `size` bytes at `position` of the handle's own bytes; false on a seek failure or short read
/// (the byte layer has set the error).
[[nodiscard]] bool mox_read_at(mox* handle, std::uint64_t position, void* buffer, std::uint64_t size);

/// Reads `read_size` bytes from the current position into a new heap block of `alloc_size` bytes.
/// A read size larger than a known file size fails with "file truncated" before allocating.
[[nodiscard]] void* _mox_read_new_buffer(mox* handle, std::uint64_t alloc_size, std::uint64_t read_size);
/// The same into the handle's pool; a short read leaves the block in the pool.
[[nodiscard]] void* _mox_read_into_pool(mox* handle, std::uint64_t alloc_size, std::uint64_t read_size);


}  // namespace libmox
