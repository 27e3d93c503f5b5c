// The open-file cache: a ring of handles with open files, most recently used first, that closes
// the least recently used file when too many are open and reopens it on its next use.
#include "lib/core/cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "lib/core/diag.h"
#include "lib/core/error.h"

namespace libmox {

// A file opened for reading is read at positions into a window of its bytes: the many small
// header reads then cost no system call each, and moving about in the file costs none at all.
// A file that cannot be read at positions (a pipe) falls back to the stream's buffered reads.
struct mox_read_window {
  static constexpr std::uint32_t capacity = MOX_READ_WINDOW_CAPACITY;
  std::uint64_t file_position;  // where the next read starts
  std::uint64_t start;          // file offset of bytes[0]
  std::uint32_t length;         // bytes of the window that hold the file's contents
  bool reaches_end;             // the file ends at start + length
  bool sequential;              // no positioned reads: the stream does all the work
  std::uint8_t bytes[capacity];
};

namespace {

mox* cache_head = nullptr;
unsigned open_files = 0;
unsigned cache_limit = 0;

// Reads are split so that one huge request never asks the C library for more than this at once.
constexpr std::uint64_t READ_CHUNK = 0x800000;

unsigned limit() {
  if (cache_limit == 0) cache_limit = MOX_DEFAULT_CACHE_LIMIT;
  return cache_limit;
}

FILE* stream_of(const mox* handle) {
  return static_cast<FILE*>(handle->stream);
}

// Files are opened and closed one after another, so one window block is kept for the next file
// instead of going back to the allocator every time.
mox_read_window* spare_window = nullptr;

// Without a window (no memory for one) the stream's own reads serve, as for a pipe.
void attach_window(mox* handle) {
  if (handle->read_window != nullptr || handle->direction != MOX_DIR_READ) return;
  mox_read_window* window = spare_window;
  spare_window = nullptr;
  if (window == nullptr) window = new (std::nothrow) mox_read_window;
  if (window == nullptr) return;
  window->file_position = handle->position;
  window->start = 0;
  window->length = 0;
  window->reaches_end = false;
  window->sequential = false;
  handle->read_window = window;
}

void detach_window(mox* handle) {
  mox_read_window* window = handle->read_window;
  handle->read_window = nullptr;
  if (spare_window == nullptr) {
    spare_window = window;
    return;
  }
  delete window;
}

bool reads_at_positions(const mox* handle) {
  return handle->read_window != nullptr && !handle->read_window->sequential;
}

// Where the stream is, as far as the rest of the library is concerned.
std::int64_t stream_position(mox* handle) {
  if (reads_at_positions(handle)) return static_cast<std::int64_t>(handle->read_window->file_position);
  return ftello(stream_of(handle));
}

void insert(mox* handle) {
  if (cache_head == nullptr) {
    handle->cache_next = handle;
    handle->cache_prev = handle;
  } else {
    handle->cache_next = cache_head;
    handle->cache_prev = cache_head->cache_prev;
    handle->cache_prev->cache_next = handle;
    handle->cache_next->cache_prev = handle;
  }
  cache_head = handle;
}

void unlink(mox* handle) {
  handle->cache_next->cache_prev = handle->cache_prev;
  handle->cache_prev->cache_next = handle->cache_next;
  if (cache_head == handle) cache_head = handle->cache_next != handle ? handle->cache_next : nullptr;
}

// A handle pinned for recognition stays counted as open but is off the ring; its old neighbours
// may have been closed and freed since, so it must never be linked or unlinked through them.
bool is_pinned(const mox* handle) {
  return handle->in_format_check != 0;
}

bool delete_from_cache(mox* handle) {
  bool ok = true;
  if (std::fclose(stream_of(handle)) != 0) {
    mox_set_error(MOX_ERR_SYSTEM_CALL);
    ok = false;
  }
  if (!is_pinned(handle)) unlink(handle);
  handle->stream = nullptr;
  detach_window(handle);
  MOX_ASSERT(open_files > 0);
  if (open_files > 0) --open_files;
  handle->flags |= MOX_CLOSED_BY_CACHE;
  return ok;
}

bool evict_one() {
  if (cache_head == nullptr) return true;
  mox* victim = cache_head->cache_prev;
  while (victim->reopenable == 0) {
    if (victim == cache_head) return true;  // nothing on the ring may be closed
    victim = victim->cache_prev;
  }
  const std::int64_t position = stream_position(victim);
  if (position >= 0) victim->position = static_cast<std::uint64_t>(position);
  return delete_from_cache(victim);
}

bool uses_cache(const mox* handle) {
  return handle->io == &mox_cache_iovec;
}

bool is_normal_member(const mox* handle) {
  return handle->containing_archive != nullptr && handle->containing_archive->thin_archive == 0;
}

bool register_locked(mox* handle) {
  MOX_ASSERT(handle->stream != nullptr);
  if (open_files >= limit() && !evict_one()) return false;
  handle->io = &mox_cache_iovec;
  if (!is_pinned(handle)) insert(handle);
  handle->flags &= ~MOX_CLOSED_BY_CACHE;
  ++open_files;
  attach_window(handle);
  return true;
}

// A regular file of non-zero size in the way of a new output file is removed first;
// anything else (devices, empty files) is left for the open to deal with.
void remove_existing_output(const char* name) {
  struct stat info {};
  if (stat(name, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) std::remove(name);
}

FILE* open_locked(mox* handle) {
  handle->reopenable = 1;
  if (open_files >= limit() && !evict_one()) return nullptr;
  FILE* stream = nullptr;
  if (handle->direction == MOX_DIR_READ || handle->direction == MOX_DIR_NONE) {
    stream = _mox_platform_open(handle->file_name, "rb");
  } else if (handle->was_opened != 0) {
    stream = _mox_platform_open(handle->file_name, "r+b");
    if (stream == nullptr) stream = _mox_platform_open(handle->file_name, "w+b");
  } else {
    remove_existing_output(handle->file_name);
    stream = _mox_platform_open(handle->file_name, "w+b");
    handle->was_opened = 1;
  }
  if (stream == nullptr) {
    mox_set_error(MOX_ERR_SYSTEM_CALL);
    return nullptr;
  }
  handle->stream = stream;
  if (!register_locked(handle)) return nullptr;
  return stream;
}

FILE* lookup(mox* handle, int options) {
  if (handle == cache_head && handle->stream != nullptr) return stream_of(handle);
  return mox_cache_lookup_worker(handle, options);
}

// Every cache operation runs under the library lock; a lock that fails makes the operation fail.
template <class F>
auto locked(F&& body) -> decltype(body()) {
  if (!mox_acquire_lock()) return -1;
  auto result = body();
  if (!mox_release_lock()) return -1;
  return result;
}

std::int64_t stream_read(FILE* stream, std::uint8_t* out, std::uint64_t size) {
  std::uint64_t done = 0;
  while (done < size) {
    const std::uint64_t chunk = size - done < READ_CHUNK ? size - done : READ_CHUNK;
    const std::size_t got = std::fread(out + done, 1, chunk, stream);
    done += got;
    if (got < chunk) {
      mox_set_error(std::ferror(stream) != 0 ? MOX_ERR_SYSTEM_CALL : MOX_ERR_FILE_TRUNCATED);
      break;
    }
  }
  return static_cast<std::int64_t>(done);
}

struct positioned_outcome {
  std::uint64_t bytes;
  int error;  // the system's error number when a read failed, else 0
};

// A short read of a file that can be read at positions means that its end was reached.
positioned_outcome read_at(int descriptor, std::uint8_t* out, std::uint64_t size, std::uint64_t position) {
  positioned_outcome r{0, 0};
  while (r.bytes < size) {
    const std::uint64_t chunk = std::min(size - r.bytes, READ_CHUNK);
    const std::uint64_t at = position + r.bytes;
    if (at > static_cast<std::uint64_t>(INT64_MAX - static_cast<std::int64_t>(chunk))) {
      r.error = EINVAL;
      break;
    }
    const ssize_t got = pread(descriptor, out + r.bytes, chunk, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      r.error = errno;
      break;
    }
    r.bytes += static_cast<std::uint64_t>(got);
    if (static_cast<std::uint64_t>(got) < chunk) break;
  }
  return r;
}

// The stream's own reads take over where positioned reads are refused; nothing has been read
// through the stream yet, so it is still at the start of the file.
bool switch_to_stream(mox_read_window& window, FILE* stream) {
  window.sequential = true;
  if (window.file_position == 0) return true;
  if (fseeko(stream, static_cast<off_t>(window.file_position), SEEK_SET) == 0) return true;
  mox_set_error(MOX_ERR_SYSTEM_CALL);
  return false;
}

// Readers step back a little as often as they go on (an archive member's headers, say, are read
// after its section headers further on), so a window starts at a page boundary at least a page
// before the request, unless the request would then not fit. The file's size is known for free
// when a window reaches its end, so a later size query need not ask the system.
void refill(mox* handle, int descriptor, std::uint64_t size, positioned_outcome& outcome) {
  mox_read_window& window = *handle->read_window;
  constexpr std::uint64_t page = 4096;
  const std::uint64_t request = window.file_position;
  const std::uint64_t step_back = std::min(request, request % page + page);
  const std::uint64_t at = size <= mox_read_window::capacity - step_back ? request - step_back : request;
  outcome = read_at(descriptor, window.bytes, mox_read_window::capacity, at);
  window.start = at;
  window.length = static_cast<std::uint32_t>(outcome.bytes);
  window.reaches_end = outcome.error == 0 && outcome.bytes < mox_read_window::capacity;
  // Nothing read past the end says nothing about where the end is; an empty file is remembered
  // as of unknown size, as a size query would have left it.
  if (!window.reaches_end || handle->cached_size != 0 || (outcome.bytes == 0 && at != 0)) return;
  handle->cached_size = at + outcome.bytes > 0 ? at + outcome.bytes : 1;
}

bool window_serves(const mox_read_window& window, std::uint64_t size) {
  const std::uint64_t at = window.file_position;
  if (at < window.start || at - window.start > window.length) return false;
  return window.reaches_end || size <= window.length - (at - window.start);
}

std::int64_t finish_read(mox_read_window& window, std::uint64_t done, std::uint64_t size, int error) {
  window.file_position += done;
  if (done < size) mox_set_error(error != 0 ? MOX_ERR_SYSTEM_CALL : MOX_ERR_FILE_TRUNCATED);
  return static_cast<std::int64_t>(done);
}

// Reads from the window when it holds the bytes, straight into the caller's buffer when they
// would fill it (a copy through the window would only cost time), and otherwise after filling
// the window at the current position.
// Gives nothing when the file turns out not to be readable at positions.
std::optional<std::int64_t> window_read(mox* handle, FILE* stream, std::uint8_t* out, std::uint64_t size) {
  mox_read_window& window = *handle->read_window;
  if (size == 0) return 0;
  positioned_outcome outcome{0, 0};
  if (!window_serves(window, size)) {
    if (size >= mox_read_window::capacity) {
      outcome = read_at(fileno(stream), out, size, window.file_position);
    } else {
      refill(handle, fileno(stream), size, outcome);
    }
    if (outcome.error == ESPIPE && outcome.bytes == 0) {
      if (!switch_to_stream(window, stream)) return -1;
      return std::nullopt;
    }
    if (size >= mox_read_window::capacity) return finish_read(window, outcome.bytes, size, outcome.error);
  }
  const std::uint64_t offset = window.file_position - window.start;
  const std::uint64_t done = offset < window.length ? std::min<std::uint64_t>(size, window.length - offset) : 0;
  if (done != 0) std::memcpy(out, window.bytes + offset, done);
  return finish_read(window, done, size, outcome.error);
}

std::int64_t cache_read(mox* handle, void* buffer, std::uint64_t size) {
  return locked([&]() -> std::int64_t {
    FILE* stream = lookup(handle, 0);
    if (stream == nullptr) return -1;
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (reads_at_positions(handle)) {
      if (const std::optional<std::int64_t> done = window_read(handle, stream, out, size)) return *done;
    }
    return stream_read(stream, out, size);
  });
}

std::int64_t cache_write(mox* handle, const void* data, std::uint64_t size) {
  return locked([&]() -> std::int64_t {
    FILE* stream = lookup(handle, 0);
    if (stream == nullptr) return -1;
    const std::size_t put = std::fwrite(data, 1, size, stream);
    if (put < size && std::ferror(stream) != 0) {
      mox_set_error(MOX_ERR_SYSTEM_CALL);
      return -1;
    }
    return static_cast<std::int64_t>(put);
  });
}

std::int64_t cache_tell(mox* handle) {
  return locked([&]() -> std::int64_t {
    FILE* stream = lookup(handle, LOOKUP_NO_OPEN);
    if (stream == nullptr) return static_cast<std::int64_t>(handle->position);
    return stream_position(handle);
  });
}

// The C library's own seek origins, or -1, which it refuses as an invalid argument.
int stdio_origin(int mode) {
  switch (mode) {
    case MOX_SEEK_SET:
      return SEEK_SET;
    case MOX_SEEK_CUR:
      return SEEK_CUR;
    case MOX_SEEK_END:
      return SEEK_END;
    default:
      return -1;
  }
}

constexpr std::int64_t FAR_POSITION = std::int64_t{1} << 40;

// Moves the position of a file read at positions, with the checks the system's seek would make.
int window_seek(mox_read_window& window, FILE* stream, std::int64_t position, int mode) {
  std::int64_t origin = 0;
  if (mode == MOX_SEEK_CUR) {
    origin = static_cast<std::int64_t>(window.file_position);
  } else if (mode == MOX_SEEK_END) {
    struct stat info {};
    if (fstat(fileno(stream), &info) != 0) return -1;
    origin = info.st_size;
  } else if (mode != MOX_SEEK_SET) {
    errno = EINVAL;
    return -1;
  }
  std::int64_t target = 0;
  if (__builtin_add_overflow(origin, position, &target) || target < 0) {
    errno = EINVAL;
    return -1;
  }
  // Positions this far out come only from damaged input. Whether the file system can reach them
  // is for the system to say, as it always did when every seek went to it.
  if (target >= FAR_POSITION && lseek(fileno(stream), target, SEEK_SET) < 0) return -1;
  window.file_position = static_cast<std::uint64_t>(target);
  return 0;
}

int cache_seek(mox* handle, std::int64_t position, int mode) {
  return locked([&]() -> int {
    // Only a seek from the current position needs the remembered position restored on reopening.
    FILE* stream = lookup(handle, mode == MOX_SEEK_CUR ? 0 : LOOKUP_NO_SEEK);
    if (stream == nullptr) return -1;
    if (reads_at_positions(handle)) return window_seek(*handle->read_window, stream, position, mode);
    return fseeko(stream, position, stdio_origin(mode));
  });
}

int cache_close(mox* handle) {
  return locked([&]() -> int {
    if (!uses_cache(handle) || handle->stream == nullptr) return 0;
    return delete_from_cache(handle) ? 0 : -1;
  });
}

int cache_flush(mox* handle) {
  return locked([&]() -> int {
    FILE* stream = lookup(handle, LOOKUP_NO_OPEN);
    if (stream == nullptr) return 0;
    const int result = std::fflush(stream);
    if (result < 0) mox_set_error(MOX_ERR_SYSTEM_CALL);
    return result;
  });
}

int cache_status(mox* handle, mox_stat_info* info) {
  return locked([&]() -> int {
    FILE* stream = lookup(handle, LOOKUP_IGNORE_SEEK_ERROR);
    if (stream == nullptr) return -1;
    struct stat st {};
    if (fstat(fileno(stream), &st) < 0) {
      mox_set_error(MOX_ERR_SYSTEM_CALL);
      return -1;
    }
    *info = {st.st_size, st.st_mtime, st.st_uid, st.st_gid, st.st_mode};
    return 0;
  });
}

void* cache_map(mox* handle, void* /*address*/, std::uint64_t /*length*/, int /*protection*/, int /*flags*/,
                std::int64_t /*offset*/, void** /*base*/, std::uint64_t* /*mapped_length*/) {
  if ((handle->flags & MOX_IN_MEMORY) != 0) MOX_INTERNAL_ERROR("cache_bmmap");
  return reinterpret_cast<void*>(~std::uintptr_t{0});
}

}  // namespace

const mox_iovec mox_cache_iovec = {cache_read,  cache_write, cache_tell,   cache_seek,
                                   cache_close, cache_flush, cache_status, cache_map};

bool _mox_cache_register(mox* handle) {
  return locked([&]() -> int { return register_locked(handle) ? 1 : 0; }) == 1;
}

FILE* _mox_cache_open(mox* handle) {
  if (!mox_acquire_lock()) return nullptr;
  FILE* stream = open_locked(handle);
  if (!mox_release_lock()) return nullptr;
  return stream;
}

FILE* mox_cache_lookup_worker(mox* handle, int options) {
  if ((handle->flags & MOX_IN_MEMORY) != 0 || is_normal_member(handle)) MOX_INTERNAL_ERROR("mox_cache_lookup_worker");
  if (handle->in_format_check != 0) {
    if (handle->stream == nullptr) MOX_INTERNAL_ERROR("mox_cache_lookup_worker");
    return stream_of(handle);
  }
  if (handle->stream != nullptr) {
    if (handle != cache_head) {
      unlink(handle);
      insert(handle);
    }
    return stream_of(handle);
  }
  if ((options & LOOKUP_NO_OPEN) != 0) return nullptr;
  FILE* stream = _mox_cache_open(handle);
  if (stream != nullptr && reads_at_positions(handle)) {
    // Nothing to ask the system: the position only says where the next read starts.
    if ((options & LOOKUP_NO_SEEK) != 0) handle->read_window->file_position = 0;
    return stream;
  }
  if (stream != nullptr && (options & LOOKUP_NO_SEEK) == 0 &&
      fseeko(stream, static_cast<off_t>(handle->position), SEEK_SET) != 0 &&
      (options & LOOKUP_IGNORE_SEEK_ERROR) == 0) {
    mox_set_error(MOX_ERR_SYSTEM_CALL);
    stream = nullptr;
  }
  if (stream == nullptr)
    _mox_diagnostic("reopening %pB: %s", static_cast<void*>(handle), mox_error_text(mox_get_error()));
  return stream;
}

bool _mox_cache_close(mox* handle) {
  return locked([&]() -> int {
    if (!uses_cache(handle) || handle->stream == nullptr) return 1;
    return delete_from_cache(handle) ? 1 : 0;
  }) == 1;
}

bool mox_cache_close_every() {
  return locked([&]() -> int {
    bool ok = true;
    while (cache_head != nullptr && uses_cache(cache_head) && cache_head->stream != nullptr) {
      mox* before = cache_head;
      ok = delete_from_cache(cache_head) && ok;
      if (cache_head == before) break;
    }
    return ok ? 1 : 0;
  }) == 1;
}

bool _mox_cache_pin(mox* handle, bool on, bool* previous) {
  return locked([&]() -> int {
    if (previous != nullptr) *previous = handle->in_format_check != 0;
    const bool changes = (handle->in_format_check != 0) != on;
    if (changes && uses_cache(handle) && (handle->flags & MOX_IN_MEMORY) == 0 && !is_normal_member(handle)) {
      if (on) {
        if (mox_cache_lookup_worker(handle, 0) == nullptr) return 0;
        // Off the ring, eviction cannot pick it, while it still counts as an open file.
        unlink(handle);
      } else if (handle->stream != nullptr) {
        insert(handle);  // unless its file was closed while it was pinned
      }
    }
    handle->in_format_check = on ? 1 : 0;
    return 1;
  }) == 1;
}

namespace {

// The window of a file that the general path would find open at once, without moving it on the
// ring, and read at positions: the same state its read and seek would act on.
mox_read_window* ready_window(mox* handle) {
  if (!uses_cache(handle) || handle->stream == nullptr) return nullptr;
  if (handle != cache_head && (!is_pinned(handle) || (handle->flags & MOX_IN_MEMORY) != 0)) return nullptr;
  mox_read_window* window = handle->read_window;
  return window != nullptr && !window->sequential ? window : nullptr;
}

// Copies the bytes at `at` when the window holds them all, and moves the position behind them.
bool copy_from_window(mox_read_window& window, std::uint64_t at, void* buffer, std::uint64_t size) {
  const std::uint64_t offset = at - window.start;
  if (at < window.start || offset > window.length || size > window.length - offset) return false;
  if (size != 0) std::memcpy(buffer, window.bytes + offset, size);
  window.file_position = at + size;
  return true;
}

}  // namespace

// Another thread may evict the file or move the ring at any moment, so the state is looked at
// only under the lock, as the general path does.
mox_short_path _mox_cache_window_read(mox* handle, void* buffer, std::uint64_t size) {
  if (!mox_acquire_lock()) return mox_short_path::failed;
  mox_read_window* window = ready_window(handle);
  const bool served = window != nullptr && copy_from_window(*window, window->file_position, buffer, size);
  if (!mox_release_lock()) return mox_short_path::failed;
  return served ? mox_short_path::served : mox_short_path::not_served;
}

mox_short_path _mox_cache_window_read_at(mox* handle, std::uint64_t position, void* buffer, std::uint64_t size) {
  if (position >= static_cast<std::uint64_t>(FAR_POSITION)) return mox_short_path::not_served;
  // Nothing has happened yet: the general path meets the failing lock itself.
  if (!mox_acquire_lock()) return mox_short_path::not_served;
  mox_read_window* window = ready_window(handle);
  const bool served = window != nullptr && copy_from_window(*window, position, buffer, size);
  if (!mox_release_lock()) return mox_short_path::failed;
  return served ? mox_short_path::served : mox_short_path::not_served;
}

mox_short_path _mox_cache_window_seek(mox* handle, std::int64_t position) {
  // Positions before the start and far out are the system's to judge.
  if (position < 0 || position >= FAR_POSITION) return mox_short_path::not_served;
  if (!mox_acquire_lock()) return mox_short_path::failed;
  mox_short_path result = mox_short_path::not_served;
  if (mox_read_window* window = ready_window(handle)) {
    window->file_position = static_cast<std::uint64_t>(position);
    result = mox_short_path::served;
  }
  if (!mox_release_lock()) return mox_short_path::failed;
  return result;
}

void _mox_cache_drop_window(mox* handle) {
  if (handle->read_window != nullptr) detach_window(handle);
}

unsigned mox_cache_open_count() {
  return open_files;
}

}  // namespace libmox
