// Byte I/O of handles: member windows of archives, in-memory buffers, caller callbacks,
// file sizes and times, and the platform file opener.
#include "lib/core/bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "lib/core/cache.h"
#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "lib/core/helpers.h"
#include "lib/core/registry.h"
#include "lib/core/target.h"

namespace libmox {
namespace {

[[nodiscard]] bool read_size_fits_file(mox* handle, std::uint64_t read_size) {
  const std::uint64_t limit = mox_file_size_limit(handle);
  if (limit != 0 && limit < read_size) {
    mox_set_error(MOX_ERR_FILE_TRUNCATED);
    return false;
  }
  return true;
}

struct outermost_view {
  mox* handle;
  std::uint64_t offset;
};

// Members of normal archives are windows of their container's file; a member of a thin
// archive is a file of its own and so its own outermost handle.
outermost_view find_outermost(mox* handle) {
  std::uint64_t offset = 0;
  while (handle->containing_archive != nullptr && handle->containing_archive->thin_archive == 0) {
    offset += handle->base_offset;
    handle = handle->containing_archive;
  }
  return {handle, offset + handle->base_offset};
}

const mox_member_data* normal_member_data(const mox* handle) {
  const mox* archive = handle->containing_archive;
  if (archive == nullptr || archive->thin_archive != 0) return nullptr;
  return static_cast<const mox_member_data*>(handle->member_data);
}

// The allocation of an in-memory buffer grows in steps of this many bytes.
constexpr std::uint64_t MEMORY_GROWTH_STEP = 128;

mox_memory_buffer* memory_of(mox* handle) {
  return static_cast<mox_memory_buffer*>(handle->stream);
}

// Makes room for `size` bytes, zero-filling what is new. On failure the old buffer and size stay.
bool memory_grow(mox_memory_buffer* buffer, std::uint64_t size) {
  if (size > buffer->capacity) {
    if (size > UINT64_MAX - MEMORY_GROWTH_STEP) {
      mox_set_error(MOX_ERR_NO_MEMORY);
      return false;
    }
    const std::uint64_t capacity = (size + MEMORY_GROWTH_STEP - 1) / MEMORY_GROWTH_STEP * MEMORY_GROWTH_STEP;
    auto* bytes = static_cast<std::uint8_t*>(mox_heap_resize(buffer->bytes, capacity));
    if (bytes == nullptr) return false;
    std::memset(bytes + buffer->size, 0, capacity - buffer->size);
    buffer->bytes = bytes;
    buffer->capacity = capacity;
  }
  if (size > buffer->size) buffer->size = size;
  return true;
}

std::int64_t memory_read(mox* handle, void* out, std::uint64_t size) {
  const mox_memory_buffer* buffer = memory_of(handle);
  const std::uint64_t left = handle->position < buffer->size ? buffer->size - handle->position : 0;
  if (size > left) {
    mox_set_error(MOX_ERR_FILE_TRUNCATED);
    size = left;
  }
  if (size != 0) std::memcpy(out, buffer->bytes + handle->position, size);
  return static_cast<std::int64_t>(size);
}

std::int64_t memory_write(mox* handle, const void* data, std::uint64_t size) {
  mox_memory_buffer* buffer = memory_of(handle);
  if (size > UINT64_MAX - handle->position || !memory_grow(buffer, handle->position + size)) return 0;
  if (size != 0) std::memcpy(buffer->bytes + handle->position, data, size);
  return static_cast<std::int64_t>(size);
}

std::int64_t memory_tell(mox* handle) {
  return static_cast<std::int64_t>(handle->position);
}

int memory_seek(mox* handle, std::int64_t position, int mode) {
  mox_memory_buffer* buffer = memory_of(handle);
  std::int64_t origin = 0;
  if (mode == MOX_SEEK_CUR) origin = static_cast<std::int64_t>(handle->position);
  if (mode == MOX_SEEK_END) origin = static_cast<std::int64_t>(buffer->size);
  std::int64_t target = 0;
  if (__builtin_add_overflow(origin, position, &target) || target < 0) {
    handle->position = 0;
    errno = EINVAL;
    return -1;
  }
  const bool beyond_end = static_cast<std::uint64_t>(target) > buffer->size;
  if (beyond_end && !(mox_is_writable(handle) && memory_grow(buffer, static_cast<std::uint64_t>(target)))) {
    handle->position = buffer->size;
    // Reported as a truncated file by the seek's caller.
    errno = EINVAL;
    mox_set_error(MOX_ERR_FILE_TRUNCATED);
    return -1;
  }
  // The caller moves the position itself for the two origins it knows; from the end it asks.
  if (mode == MOX_SEEK_END) handle->position = static_cast<std::uint64_t>(target);
  return 0;
}

int memory_close(mox* handle) {
  mox_memory_buffer* buffer = memory_of(handle);
  if (buffer != nullptr) {
    mox_heap_free(buffer->bytes);
    mox_heap_free(buffer);
  }
  handle->stream = nullptr;
  return 0;
}

int memory_flush(mox* /*handle*/) {
  return 0;
}

int memory_status(mox* handle, mox_stat_info* info) {
  *info = {};
  info->size = static_cast<std::int64_t>(memory_of(handle)->size);
  return 0;
}

void* no_map(mox* /*handle*/, void* /*address*/, std::uint64_t /*length*/, int /*protection*/, int /*flags*/,
             std::int64_t /*offset*/, void** /*base*/, std::uint64_t* /*mapped_length*/) {
  return reinterpret_cast<void*>(~std::uintptr_t{0});
}

mox_callback_stream* callbacks_of(mox* handle) {
  return static_cast<mox_callback_stream*>(handle->stream);
}

std::int64_t callback_read(mox* handle, void* out, std::uint64_t size) {
  mox_callback_stream* s = callbacks_of(handle);
  const std::int64_t n = s->read(handle, s->stream, out, size, s->position);
  if (n >= 0) s->position += n;
  return n;
}

std::int64_t callback_write(mox* /*handle*/, const void* /*data*/, std::uint64_t /*size*/) {
  return -1;
}

std::int64_t callback_tell(mox* handle) {
  return callbacks_of(handle)->position;
}

int callback_seek(mox* handle, std::int64_t position, int mode) {
  mox_callback_stream* s = callbacks_of(handle);
  if (mode == MOX_SEEK_SET)
    s->position = position;
  else if (mode == MOX_SEEK_CUR)
    s->position += position;
  else
    return -1;
  return 0;
}

int callback_close(mox* handle) {
  mox_callback_stream* s = callbacks_of(handle);
  int result = 0;
  if (s != nullptr && s->close != nullptr) result = s->close(handle, s->stream);
  mox_heap_free(s);
  handle->stream = nullptr;
  return result;
}

int callback_flush(mox* /*handle*/) {
  return 0;
}

int callback_status(mox* handle, mox_stat_info* info) {
  *info = {};
  mox_callback_stream* s = callbacks_of(handle);
  return s->status != nullptr ? s->status(handle, s->stream, info) : 0;
}

}  // namespace

const mox_iovec mox_memory_iovec = {memory_read,  memory_write, memory_tell,   memory_seek,
                                    memory_close, memory_flush, memory_status, no_map};

const mox_iovec mox_callback_iovec = {callback_read,  callback_write, callback_tell,   callback_seek,
                                      callback_close, callback_flush, callback_status, no_map};

namespace {

// The common requests on an open file are served from its read window (cache.cpp) without the
// general path's lookup on the cache ring, when the bytes are there. Each short path serves,
// leaves the request to the general path having done nothing, or fails as the general path would
// have; tests run the same requests with the short paths off and compare (bytes_test.cpp).
template <mox_byte_paths paths>
int seek_by(mox* handle, std::int64_t position, int mode);

template <mox_byte_paths paths>
std::int64_t read_by(void* buffer, std::uint64_t size, mox* handle) {
  auto [outer, offset] = find_outermost(handle);
  if (const mox_member_data* member = normal_member_data(handle)) {
    const std::uint64_t position = outer->position - offset;
    if (outer->position < offset || position >= member->parsed_size) {
      mox_set_error(MOX_ERR_INVALID_OPERATION);
      return -1;
    }
    if (size > member->parsed_size - position) size = member->parsed_size - position;
  }
  if (outer->io == nullptr) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return -1;
  }
  if (outer->last_io == MOX_IO_WRITE) {
    outer->last_io = MOX_IO_FORCE;
    if (seek_by<paths>(outer, 0, MOX_SEEK_CUR) != 0) return -1;
  }
  outer->last_io = MOX_IO_READ;
  mox_short_path short_path = mox_short_path::not_served;
  // Reads of a window's size or more skip the window anyway.
  if (paths == mox_byte_paths::short_first && outer->io == &mox_cache_iovec && size < MOX_READ_WINDOW_CAPACITY)
    short_path = _mox_cache_window_read(outer, buffer, size);
  std::int64_t n = -1;
  switch (short_path) {
    case mox_short_path::served: n = static_cast<std::int64_t>(size); break;
    case mox_short_path::failed: n = -1; break;
    case mox_short_path::not_served: n = outer->io->read(outer, buffer, size); break;
  }
  if (n != -1) outer->position += static_cast<std::uint64_t>(n);
  return n;
}

}  // namespace

std::int64_t mox_read(void* buffer, std::uint64_t size, mox* handle) {
  return read_by<mox_byte_paths::short_first>(buffer, size, handle);
}

std::int64_t mox_write(const void* data, std::uint64_t size, mox* handle) {
  mox* outer = find_outermost(handle).handle;
  if (outer->io == nullptr) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return -1;
  }
  if (outer->last_io == MOX_IO_READ) {
    outer->last_io = MOX_IO_FORCE;
    if (mox_seek(outer, 0, MOX_SEEK_CUR) != 0) return -1;
  }
  outer->last_io = MOX_IO_WRITE;
  const mox_error before = mox_get_error();
  mox_set_error(MOX_ERR_NONE);
  const std::int64_t n = outer->io->write(outer, data, size);
  if (n != -1) outer->position += static_cast<std::uint64_t>(n);
  if (n == static_cast<std::int64_t>(size)) {
    _mox_restore_error(before);
    return n;
  }
  // A buffer that could not grow says so itself; keep its "memory exhausted".
  if (mox_get_error() != MOX_ERR_NO_MEMORY) {
    errno = ENOSPC;
    mox_set_error(MOX_ERR_SYSTEM_CALL);
  }
  return n;
}

namespace {

template <mox_byte_paths paths>
int seek_by(mox* handle, std::int64_t position, int mode) {
  auto [outer, offset] = find_outermost(handle);
  if (outer->io == nullptr) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return -1;
  }
  if (mode == MOX_SEEK_SET) {
    position += static_cast<std::int64_t>(offset);
    if (static_cast<std::uint64_t>(position) == outer->position && outer->last_io != MOX_IO_FORCE) return 0;
  } else if (mode == MOX_SEEK_CUR) {
    if (position == 0 && outer->last_io != MOX_IO_FORCE) return 0;
  } else {
    MOX_ASSERT(mode == MOX_SEEK_SET || mode == MOX_SEEK_CUR);
    position += static_cast<std::int64_t>(offset);
  }
  outer->last_io = MOX_IO_SEEK;
  mox_short_path short_path = mox_short_path::not_served;
  if (paths == mox_byte_paths::short_first && mode == MOX_SEEK_SET && outer->io == &mox_cache_iovec)
    short_path = _mox_cache_window_seek(outer, position);
  int result = 0;
  switch (short_path) {
    case mox_short_path::served: result = 0; break;
    case mox_short_path::failed: result = -1; break;
    case mox_short_path::not_served: result = outer->io->seek(outer, position, mode); break;
  }
  if (result != 0) {
    mox_set_error(errno == EINVAL ? MOX_ERR_FILE_TRUNCATED : MOX_ERR_SYSTEM_CALL);
    return result;
  }
  if (mode == MOX_SEEK_SET)
    outer->position = static_cast<std::uint64_t>(position);
  else if (mode == MOX_SEEK_CUR)
    outer->position += static_cast<std::uint64_t>(position);
  else if (const std::int64_t now = outer->io->tell(outer); now >= 0)
    // Only the stream knows where a seek from the end went; a stale position would make a later
    // seek to the old place look redundant.
    outer->position = static_cast<std::uint64_t>(now);
  return 0;
}

}  // namespace

int mox_seek(mox* handle, std::int64_t position, int mode) {
  return seek_by<mox_byte_paths::short_first>(handle, position, mode);
}

std::int64_t mox_tell(mox* handle) {
  auto [outer, offset] = find_outermost(handle);
  if (outer->io == nullptr) return 0;
  outer->position = static_cast<std::uint64_t>(outer->io->tell(outer));
  return static_cast<std::int64_t>(outer->position - offset);
}

int mox_flush(mox* handle) {
  mox* outer = find_outermost(handle).handle;
  if (outer->io == nullptr) return 0;
  return outer->io->flush(outer);
}

int mox_stat(mox* handle, mox_stat_info* info) {
  mox* outer = find_outermost(handle).handle;
  if (outer->io == nullptr) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return -1;
  }
  const int result = outer->io->status(outer, info);
  if (result < 0) mox_set_error(MOX_ERR_SYSTEM_CALL);
  return result;
}

int mox_stat_member(mox* member, mox_stat_info* info) { return member->target->stat_member(member, info); }

mox_short_path _mox_window_read_at(mox* handle, std::uint64_t position, void* buffer, std::uint64_t size) {
  auto [outer, offset] = find_outermost(handle);
  if (outer->io != &mox_cache_iovec || outer->last_io == MOX_IO_WRITE || outer->last_io == MOX_IO_FORCE)
    return mox_short_path::not_served;
  if (const mox_member_data* member = normal_member_data(handle)) {
    if (position >= member->parsed_size || size > member->parsed_size - position) return mox_short_path::not_served;
  }
  if (position > UINT64_MAX - offset) return mox_short_path::not_served;
  const mox_short_path done = _mox_cache_window_read_at(outer, offset + position, buffer, size);
  if (done == mox_short_path::not_served) return done;
  // A lock that fails after the read fails the read, as the read of the general path would.
  outer->last_io = MOX_IO_READ;
  outer->position = offset + position + (done == mox_short_path::failed ? 0 : size);
  return done;
}

namespace {

template <mox_byte_paths paths>
bool read_at_by(mox* handle, std::uint64_t position, void* buffer, std::uint64_t size) {
  if (paths == mox_byte_paths::short_first) {
    const mox_short_path done = _mox_window_read_at(handle, position, buffer, size);
    if (done != mox_short_path::not_served) return done == mox_short_path::served;
  }
  if (seek_by<paths>(handle, static_cast<std::int64_t>(position), MOX_SEEK_SET) != 0) return false;
  return read_by<paths>(buffer, size, handle) == static_cast<std::int64_t>(size);
}

}  // namespace

bool mox_read_at(mox* handle, std::uint64_t position, void* buffer, std::uint64_t size) {
  return read_at_by<mox_byte_paths::short_first>(handle, position, buffer, size);
}

std::int64_t _mox_read_by(mox_byte_paths paths, void* buffer, std::uint64_t size, mox* handle) {
  if (paths == mox_byte_paths::short_first) return read_by<mox_byte_paths::short_first>(buffer, size, handle);
  return read_by<mox_byte_paths::general_only>(buffer, size, handle);
}

int _mox_seek_by(mox_byte_paths paths, mox* handle, std::int64_t position, int mode) {
  if (paths == mox_byte_paths::short_first) return seek_by<mox_byte_paths::short_first>(handle, position, mode);
  return seek_by<mox_byte_paths::general_only>(handle, position, mode);
}

bool _mox_read_at_by(mox_byte_paths paths, mox* handle, std::uint64_t position, void* buffer, std::uint64_t size) {
  if (paths == mox_byte_paths::short_first)
    return read_at_by<mox_byte_paths::short_first>(handle, position, buffer, size);
  return read_at_by<mox_byte_paths::general_only>(handle, position, buffer, size);
}

std::uint64_t mox_file_size_limit(mox* handle) {
  std::uint64_t member_limit = UINT64_MAX;
  std::uint64_t factor = 1;
  mox* sized = handle;
  if (const mox_member_data* member = normal_member_data(handle)) {
    member_limit = member->parsed_size;
    // Members of compressed archives end their header with "Z\n" and may expand eightfold.
    if (member->header != nullptr && member->header[58] == 'Z' && member->header[59] == '\n') factor = 8;
    sized = handle->containing_archive;
  }
  if (sized->cached_size == 0 || mox_is_writable(sized)) {
    mox* outer = find_outermost(sized).handle;
    mox_stat_info info{};
    if (outer->io == nullptr || outer->io->status(outer, &info) < 0 || info.size <= 0) {
      sized->cached_size = 1;
      return 0;
    }
    sized->cached_size = static_cast<std::uint64_t>(info.size);
  } else if (sized->cached_size == 1) {
    return 0;
  }
  const std::uint64_t size = sized->cached_size;
  const std::uint64_t scaled = size > UINT64_MAX / factor ? UINT64_MAX : size * factor;
  return scaled < member_limit ? scaled : member_limit;
}

std::int64_t mox_file_mtime(mox* handle) {
  if (handle->has_mtime != 0) return handle->mtime;
  mox* outer = find_outermost(handle).handle;
  mox_stat_info info{};
  if (outer->io == nullptr || outer->io->status(outer, &info) < 0) return 0;
  handle->mtime = static_cast<std::int32_t>(info.mtime);
  return info.mtime;
}

std::int64_t mox_current_time(std::int64_t default_time) {
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) return static_cast<std::int64_t>(std::strtoull(epoch, nullptr, 0));
  if (default_time != 0) return default_time;
  return static_cast<std::int64_t>(std::time(nullptr));
}

// On Windows the opener prefixes full paths with \\?\ (or \\?\UNC\ for network paths) to pass
// the classic path-length limit. POSIX systems have no such limit, so the path is used as given.
FILE* _mox_platform_open(const char* path, const char* mode) {
  return std::fopen(path, mode);
}

// The descriptor is opened non-blocking so that neither the open nor a status query can wait;
// a regular file gets its blocking reads back before the stream takes it over.
FILE* _mox_platform_open_checked(const char* path, bool& ordinary) {
  ordinary = false;
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &status) != 0 || flags < 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return nullptr;
  }
  ordinary = S_ISREG(status.st_mode);
  if (ordinary && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) ordinary = false;
  FILE* stream = ::fdopen(fd, "rb");
  if (stream == nullptr) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return stream;
}

mox* mox_open_callbacks(const char* name, const char* target_name, void* stream, mox_callback_read_fn read,
                        mox_callback_close_fn close, mox_callback_status_fn status) {
  mox* handle = _mox_new_handle();
  if (handle == nullptr) return nullptr;
  if (mox_select_target(target_name, handle) == nullptr || mox_set_file_name(handle, name) == nullptr) {
    _mox_delete_handle(handle);
    return nullptr;
  }
  // The record lives on the heap, as a memory buffer does: a member's pool is let go while it is
  // still open (the symbol map writer reads each member's symbols and then frees its cached data),
  // and the stream must outlive that.
  auto* callbacks = static_cast<mox_callback_stream*>(mox_heap_alloc(sizeof(mox_callback_stream)));
  if (callbacks == nullptr) {
    _mox_delete_handle(handle);
    return nullptr;
  }
  *callbacks = {stream, read, close, status, 0};
  handle->stream = callbacks;
  handle->io = &mox_callback_iovec;
  handle->direction = MOX_DIR_READ;
  return handle;
}

void* _mox_read_new_buffer(mox* handle, std::uint64_t alloc_size, std::uint64_t read_size) {
  if (read_size > alloc_size) MOX_INTERNAL_ERROR("_mox_read_new_buffer");
  // A corrupt size field must not lead to a huge allocation, so the file size is checked first.
  if (!read_size_fits_file(handle, read_size)) return nullptr;
  void* block = mox_heap_alloc(alloc_size);
  if (block == nullptr) return nullptr;
  if (mox_read(block, read_size, handle) != static_cast<std::int64_t>(read_size)) {
    std::free(block);
    return nullptr;
  }
  return block;
}

void* _mox_read_into_pool(mox* handle, std::uint64_t alloc_size, std::uint64_t read_size) {
  if (read_size > alloc_size) MOX_INTERNAL_ERROR("_mox_read_into_pool");
  if (!read_size_fits_file(handle, read_size)) return nullptr;
  void* block = mox_alloc(handle, alloc_size);
  if (block == nullptr) return nullptr;
  // The block stays in the pool; it goes when the pool is released.
  if (mox_read(block, read_size, handle) != static_cast<std::int64_t>(read_size)) return nullptr;
  return block;
}

}  // namespace libmox
