// Handles: creation, opening by name or from memory, closing, and per-handle pool memory.
#include "lib/core/handle.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lib/core/arch.h"
#include "lib/core/bytes.h"
#include "lib/core/cache.h"
#include "lib/core/error.h"
#include "lib/core/helpers.h"
#include "lib/core/section.h"
#include "lib/core/registry.h"
#include "lib/core/target.h"
#include "support/pool.h"
#include "support/spares.h"

namespace libmox {
namespace {

// Counter for handle ids, read and advanced only under the library lock in _mox_new_handle.
std::uint32_t next_handle_id = 0;

// A new handle's section table starts small: most files have a handful of sections.
constexpr std::uint32_t SECTION_TABLE_BUCKETS = 13;


// Deleter for thread_spares, so records it drops go back through mox_heap_free, the allocator they
// came from.
struct heap_release {
  void operator()(void* record) const { mox_heap_free(record); }
};

// Handles are made and dropped one after another along an archive walk or a list of files, so
// one dropped record is kept for the next handle instead of going back to the allocator; so is
// one archive member's record.
using spare_records = thread_spares<mox, 1, heap_release>;
using spare_member_records = thread_spares<mox_member_data, 1, heap_release>;

mox* new_record() {
  // A spare record from this thread is reset to a value-initialised mox, so no field of the handle
  // that used it before carries over; without a spare, a zeroed heap block is taken.
  mox* handle = spare_records::take();
  if (handle == nullptr) return static_cast<mox*>(mox_heap_alloc_zeroed(sizeof(mox)));
  *handle = mox{};
  return handle;
}

void discard_record(mox* handle) {
  // When the spare slot declines the record, it goes straight back to the heap.
  if (!spare_records::keep(handle)) mox_heap_free(handle);
}

void discard_member_record(void* block) {
  auto* record = static_cast<mox_member_data*>(block);
  // Null is allowed because only archive members carry a member record.
  if (record != nullptr && !spare_member_records::keep(record)) mox_heap_free(record);
}

bool member_shares_container_stream(const mox* handle) {
  // True for a member whose container is not marked thin; such a member reads through its
  // container's stream.
  return handle->containing_archive != nullptr && handle->containing_archive->thin_archive == 0;
}

// Undoes a half-made open: the stream, if any, was opened here and is not on the cache ring.
void abandon_open(mox* handle, FILE* stream) {
  // The stream is closed here directly because it never reached the cache ring; clearing stream
  // and io leaves the handle with no reference to it when it is deleted.
  if (stream != nullptr) std::fclose(stream);
  handle->stream = nullptr;
  handle->io = nullptr;
  _mox_delete_handle(handle);
}

}  // namespace

mox* _mox_new_handle() {
  // Each step that fails undoes the ones before it: the record goes back to the spares, and the
  // pool is freed if the section table cannot be made.
  mox* handle = new_record();
  if (handle == nullptr) return nullptr;
  if (!mox_acquire_lock()) {
    discard_record(handle);
    return nullptr;
  }
  // Taking the id under the lock keeps two threads from getting the same number.
  handle->id = next_handle_id++;
  if (!mox_release_lock()) {
    discard_record(handle);
    return nullptr;
  }
  handle->pool = pool_create();
  if (handle->pool == nullptr) {
    mox_set_error(MOX_ERR_NO_MEMORY);
    discard_record(handle);
    return nullptr;
  }
  // The unknown architecture stands in until recognition, so this entry is never null.
  handle->architecture_entry = &mox_unknown_arch;
  if (!mox_hash_init_sized(&handle->section_table, mox_section_entry_new, sizeof(mox_section_entry),
                           SECTION_TABLE_BUCKETS)) {
    pool_free(handle->pool);
    discard_record(handle);
    return nullptr;
  }
  // -1 marks a handle with no plugin descriptor.
  handle->plugin_descriptor = -1;
  return handle;
}

mox* _mox_new_member_handle(mox* container) {
  // An in-memory image cannot hold members, so it is refused as a malformed archive.
  if ((container->flags & MOX_IN_MEMORY) != 0) {
    mox_set_error(MOX_ERR_MALFORMED_ARCHIVE);
    return nullptr;
  }
  mox* member = _mox_new_handle();
  if (member == nullptr) return nullptr;
  member->target = container->target;
  member->io = container->io;
  // Only a callback-based container passes its stream straight to the member; a member of a file
  // keeps a null stream and reaches the archive's stream through the cache.
  if (container->io == &mox_callback_iovec) member->stream = container->stream;
  member->containing_archive = container;
  member->direction = MOX_DIR_READ;
  member->target_by_default = container->target_by_default;
  member->plugin_output = container->plugin_output;
  member->hide_symbols = container->hide_symbols;
  return member;
}

void _mox_delete_handle(mox* handle) {
  // The order matters: the cache window goes first, then the target frees its own data while the
  // pool still exists, and only then are the table and pool released.
  _mox_cache_drop_window(handle);
  if (handle->pool != nullptr && handle->target != nullptr && handle->target->has_own_cached_data)
    (void)handle->target->free_cached_data(handle);
  if (handle->pool != nullptr) {
    mox_hash_free(&handle->section_table);
    pool_free(handle->pool);
  } else {
    // A null pool means generic_free_cached_data already ran and left the name as a heap copy,
    // which is freed here.
    mox_heap_free(const_cast<char*>(handle->file_name));
  }
  // The member record and then the handle record are offered to this thread's spare slots.
  discard_member_record(handle->member_data);
  discard_record(handle);
}

void* _mox_member_record_block(std::uint64_t size, std::uint64_t& block_size) {
  // Example: a spare block of 200 bytes serves a request for 100 and reports 200; a request for
  // 300 frees that spare and takes a new block of 300.
  void* block = spare_member_records::take();
  if (block != nullptr) {
    // The record says how large its block is.
    const std::uint64_t spare_size = static_cast<const mox_member_data*>(block)->block_size;
    if (spare_size >= size) {
      block_size = spare_size;
      return block;
    }
    mox_heap_free(block);
  }
  block = mox_heap_alloc(size);
  // On heap failure block_size is 0.
  block_size = block != nullptr ? size : 0;
  return block;
}

namespace {

// A new handle with its target chosen, before any file is opened.
mox* handle_for_target(const char* target_name) {
  // The target is chosen before any file is touched, so an unknown target fails even for a missing
  // file.
  mox* handle = _mox_new_handle();
  if (handle == nullptr) return nullptr;
  if (mox_select_target(target_name, handle) != nullptr) return handle;
  _mox_delete_handle(handle);
  return nullptr;
}

// Gives a handle the stream just opened by name; both go on failure.
mox* adopt_read_stream(mox* handle, FILE* stream, const char* file_name) {
  // The stream is attached first so abandon_open can close it on failure; registration with the
  // cache comes last.
  handle->stream = stream;
  if (mox_set_file_name(handle, file_name) == nullptr) {
    abandon_open(handle, stream);
    return nullptr;
  }
  handle->direction = MOX_DIR_READ;
  if (!_mox_cache_register(handle)) {
    abandon_open(handle, stream);
    return nullptr;
  }
  // These two flags let the cache close the stream and open it again later by name.
  handle->was_opened = 1;
  handle->reopenable = 1;
  return handle;
}

}  // namespace

mox* mox_open_read(const char* file_name, const char* target_name) {
  mox* handle = handle_for_target(target_name);
  if (handle == nullptr) return nullptr;
  // "rb" opens the file in binary mode, so its bytes are read unchanged.
  FILE* stream = _mox_platform_open(file_name, "rb");
  if (stream == nullptr) {
    mox_set_error(MOX_ERR_SYSTEM_CALL);
    _mox_delete_handle(handle);
    return nullptr;
  }
  return adopt_read_stream(handle, stream, file_name);
}

mox* _mox_open_read_ordinary(const char* file_name, const char* target_name) {
  mox* handle = handle_for_target(target_name);
  if (handle == nullptr) return nullptr;
  bool ordinary = false;
  // The platform open reports through ordinary whether the path is a regular file.
  FILE* stream = _mox_platform_open_checked(file_name, ordinary);
  if (stream == nullptr) {
    mox_set_error(MOX_ERR_SYSTEM_CALL);
    _mox_delete_handle(handle);
    return nullptr;
  }
  handle = adopt_read_stream(handle, stream, file_name);
  // A handle for a file that is not regular is already registered with the cache, so it is taken
  // down with mox_close and not with abandon_open.
  if (handle == nullptr || ordinary) return handle;
  // The error's text names the file and outlives the handle; closing a handle that has read
  // nothing leaves the error alone unless the close itself fails.
  mox_set_input_error(handle, MOX_ERR_CANNOT_HANDLE);
  (void)mox_close(handle);
  return nullptr;
}

mox* mox_open_memory(const char* name, const char* target_name, const void* bytes, std::uint64_t size) {
  mox* handle = _mox_new_handle();
  if (handle == nullptr) return nullptr;
  if (mox_select_target(target_name, handle) == nullptr || mox_set_file_name(handle, name) == nullptr) {
    _mox_delete_handle(handle);
    return nullptr;
  }
  // The caller's bytes are copied into a buffer owned by the handle, so the caller may release its
  // own buffer once this returns.
  auto* buffer = static_cast<mox_memory_buffer*>(mox_heap_alloc_zeroed(sizeof(mox_memory_buffer)));
  if (buffer == nullptr) {
    _mox_delete_handle(handle);
    return nullptr;
  }
  buffer->bytes = static_cast<std::uint8_t*>(mox_heap_alloc(size));
  if (buffer->bytes == nullptr) {
    mox_heap_free(buffer);
    _mox_delete_handle(handle);
    return nullptr;
  }
  if (size != 0) std::memcpy(buffer->bytes, bytes, size);
  buffer->size = size;
  buffer->capacity = size;
  handle->stream = buffer;
  handle->io = &mox_memory_iovec;
  // This flag is what _mox_new_member_handle checks to refuse members.
  handle->flags |= MOX_IN_MEMORY;
  handle->direction = MOX_DIR_READ;
  return handle;
}

bool mox_close(mox* handle) {
  bool finished = true;
  // Output is finished only for writable handles, through the target's table indexed by the
  // handle's format.
  if (mox_is_writable(handle)) finished = handle->target->finish_output_as[handle->format](handle);
  // The handle is closed and deleted even when finishing failed; the result is true only when both
  // steps succeeded.
  const bool closed = mox_close_no_write(handle);
  return finished && closed;
}

bool mox_close_no_write(mox* handle) {
  // A handle with no target skips the target's close step.
  bool ok = handle->target == nullptr || handle->target->close_and_release(handle);
  // A member of a normal archive borrows its archive's stream; closing it must not close that.
  if (handle->io != nullptr && !member_shares_container_stream(handle) && handle->io->close(handle) != 0) ok = false;
  _mox_delete_handle(handle);
  return ok;
}

const char* mox_set_file_name(mox* handle, const char* name) {
  // An old name, no stream and a close by the cache together mean the file is out of reach;
  // renaming would cut the only way back to it.
  if (handle->file_name != nullptr && handle->stream == nullptr && (handle->flags & MOX_CLOSED_BY_CACHE) != 0) {
    // The cache could no longer reopen the file under its old name.
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return nullptr;
  }
  const std::size_t length = std::strlen(name);
  // The copy lives in the handle's pool, and the old name stays there until the pool goes.
  auto* copy = static_cast<char*>(mox_alloc(handle, length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, name, length + 1);
  // Renaming a file that is still open stops the cache from reopening it, because the new name
  // need not lead to the same file.
  if (handle->file_name != nullptr && handle->stream != nullptr) handle->reopenable = 0;
  handle->file_name = copy;
  return copy;
}

namespace {

void* alloc_from_pool(mox* handle, std::uint64_t size, bool zeroed) {
  // The cap keeps the length within 32 bits, and exactly MOX_MAX_POOL_REQUEST is already refused.
  if (size >= MOX_MAX_POOL_REQUEST) {
    mox_set_error(MOX_ERR_NO_MEMORY);
    return nullptr;
  }
  const auto length = static_cast<std::uint32_t>(size);
  void* block = zeroed ? pool_alloc_zeroed(handle->pool, length) : pool_alloc(handle->pool, length);
  if (block == nullptr) {
    mox_set_error(MOX_ERR_NO_MEMORY);
    return nullptr;
  }
  // The requested size is counted, not the pool's rounded block: 3 bytes and then 5 bytes add 8.
  handle->allocated_bytes += size;
  return block;
}

}  // namespace

void* mox_alloc(mox* handle, std::uint64_t size) {
  return alloc_from_pool(handle, size, false);
}

void* mox_alloc_zeroed(mox* handle, std::uint64_t size) {
  return alloc_from_pool(handle, size, true);
}

void* _mox_alloc_array(mox* handle, std::uint64_t count, std::uint64_t size) {
  // Division avoids the overflow itself: with size 16, any count above UINT64_MAX / 16 is refused;
  // a product that fits can still fail the pool cap.
  if (size != 0 && count > UINT64_MAX / size) {
    mox_set_error(MOX_ERR_NO_MEMORY);
    return nullptr;
  }
  return mox_alloc_zeroed(handle, count * size);
}

void mox_release(mox* handle, void* block) {
  // This gives back the block and everything allocated after it in the pool; pool_mark relies on
  // that.
  pool_free_to(handle->pool, block);
}

bool generic_free_cached_data(mox* handle) {
  // The name lives in the pool, so it is copied to the heap first; if that copy fails, false is
  // returned with nothing freed.
  if (handle->pool == nullptr) return true;
  char* name = nullptr;
  if (handle->file_name != nullptr) {
    const std::size_t length = std::strlen(handle->file_name);
    name = static_cast<char*>(mox_heap_alloc(length + 1));
    if (name == nullptr) return false;
    std::memcpy(name, handle->file_name, length + 1);
  }
  mox_hash_free(&handle->section_table);
  pool_free(handle->pool);
  // Every pointer into the released pool is cleared, and the null pool tells _mox_delete_handle to
  // free the heap name.
  handle->file_name = name;
  handle->sections = nullptr;
  handle->last_section = nullptr;
  handle->output_symbols = nullptr;
  handle->format_data = nullptr;
  handle->user_data = nullptr;
  handle->pool = nullptr;
  return true;
}

const char* pool_copy_text(mox* handle, std::string_view text) {
  // A string_view need not end in NUL, so one is appended after the copied bytes.
  auto* copy = static_cast<char*>(mox_alloc(handle, text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

const char* pool_format_text(mox* handle, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  // The measuring call uses a copy because a va_list cannot be used again after vsnprintf has
  // consumed it.
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // The length counts no NUL, so one byte is added: ".reg/42" measures 7 and gets a block of 8. A
  // negative length from a formatting error gives null.
  char* text = length < 0 ? nullptr : static_cast<char*>(mox_alloc(handle, static_cast<std::uint64_t>(length) + 1));
  if (text != nullptr) std::vsnprintf(text, static_cast<std::size_t>(length) + 1, format, args);
  va_end(args);
  return text;
}

}  // namespace libmox
