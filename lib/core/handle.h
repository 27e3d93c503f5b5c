// The handle of one open file, archive member or memory image, and its per-handle memory.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "lib/core/hash.h"
#include "mox/mox.h"

namespace libmox {

struct object_pool;
struct mox_target;
struct mox_iovec;
struct mox_section;
struct mox_symbol;
struct mox_arch_entry;
struct mox_read_window;

/// The last byte operation; a forced state makes the next seek reach the stream.
enum mox_last_io : std::uint8_t { MOX_IO_SEEK, MOX_IO_READ, MOX_IO_WRITE, MOX_IO_FORCE };

struct open_hash_table;

/// Per-member record of an archive member, on the general heap as one block with a copy of the
/// member's 60-byte header (and, for plain names, the name) behind it. The byte layer clips
/// member reads to `parsed_size`.
struct mox_member_data {
  const std::uint8_t* header;
  std::uint64_t parsed_size;
  std::uint64_t extra_size;
  const char* file_name;
  std::uint64_t origin;
  // The archive's member cache holds this record, found by `key` (the header position), while
  // `member` is open; the record is the cache entry, so caching a member costs no memory.
  open_hash_table* parent_cache;
  std::int64_t key;
  mox* member;
  std::uint64_t block_size;  // bytes of the block the record heads, for its reuse
};

/// A block of at least `size` bytes for a member record: the block of the last record let go on
/// this thread when it is large enough, else a new one from the general heap. Its whole size goes
/// to `block_size`. The block is freed with the handle that takes it as its member record.
[[nodiscard]] void* _mox_member_record_block(std::uint64_t size, std::uint64_t& block_size);

/// A member's status from the header in its member record; -1 when the handle is no member or
/// the header's date, owner, group or mode is not a number.
[[nodiscard]] int _mox_member_status(mox* member, mox_stat_info* info);

/// `mox_open_read` for files the user did not name, which may be anything: a file that is not a
/// regular file is refused without waiting on it, with an input error that names it.
[[nodiscard]] mox* _mox_open_read_ordinary(const char* file_name, const char* target_name);
[[nodiscard]] mox* _mox_new_handle();
[[nodiscard]] mox* _mox_new_member_handle(mox* container);
void _mox_delete_handle(mox* handle);
[[nodiscard]] bool generic_free_cached_data(mox* handle);

/// A new zeroed record of T from the handle's pool; pool memory is released without destructors.
template <class T>
[[nodiscard]] T* pool_new(mox* handle) {
  static_assert(std::is_trivially_destructible_v<T>, "pool memory is released without destructors");
  return static_cast<T*>(mox_alloc_zeroed(handle, sizeof(T)));
}

/// Pool blocks are addressed with 32 bits: a request of this many bytes or more fails with
/// "memory exhausted".
inline constexpr std::uint64_t MOX_MAX_POOL_REQUEST = std::uint64_t{1} << 31;

/// A zeroed block of `count` records of `size` bytes; "memory exhausted" when the product overflows.
[[nodiscard]] void* _mox_alloc_array(mox* handle, std::uint64_t count, std::uint64_t size);

/// A new zeroed array of `count` records of T from the handle's pool.
template <class T>
[[nodiscard]] T* pool_new_array(mox* handle, std::uint64_t count) {
  static_assert(std::is_trivially_destructible_v<T>, "pool memory is released without destructors");
  return static_cast<T*>(_mox_alloc_array(handle, count, sizeof(T)));
}

/// A NUL-terminated copy of `text` in the handle's pool, for names that go to printf.
[[nodiscard]] const char* pool_copy_text(mox* handle, std::string_view text);
/// Formatted text in the handle's pool, however long it turns out.
[[nodiscard]] __attribute__((format(printf, 2, 3))) const char* pool_format_text(mox* handle, const char* format,
                                                                                 ...);

/// Releases everything allocated after it unless keep() is called; recognition attempts use it.
class pool_mark {
 public:
  explicit pool_mark(mox* handle) : handle_(handle), block_(mox_alloc(handle, 1)) {}
  pool_mark(const pool_mark&) = delete;
  pool_mark& operator=(const pool_mark&) = delete;
  ~pool_mark() {
    if (block_ != nullptr && !kept_) mox_release(handle_, block_);
  }
  [[nodiscard]] bool valid() const { return block_ != nullptr; }
  void keep() { kept_ = true; }

 private:
  mox* handle_;
  void* block_;
  bool kept_ = false;
};

}  // namespace libmox
