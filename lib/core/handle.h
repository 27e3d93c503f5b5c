// The handle of one open file, archive member or memory image, and its per-handle memory.
#pragma once

#include <cstdint>
#include <type_traits>

#include "lib/core/hash.h"

namespace libmox {

struct object_pool;
struct mox_target;
struct mox_iovec;
struct mox_section;
struct mox_symbol;
struct mox_arch_entry;
struct mox_read_window;

using mox_vma = std::uint64_t;
using mox_size_type = std::uint64_t;
using mox_file_ptr = std::int64_t;

enum mox_format : std::uint8_t { MOX_FORMAT_UNKNOWN, MOX_FORMAT_OBJECT, MOX_FORMAT_ARCHIVE, MOX_FORMAT_CORE };
enum mox_direction : std::uint8_t { MOX_DIR_NONE, MOX_DIR_READ, MOX_DIR_WRITE, MOX_DIR_BOTH };
/// The last byte operation; a forced state makes the next seek reach the stream.
enum mox_last_io : std::uint8_t { MOX_IO_SEEK, MOX_IO_READ, MOX_IO_WRITE, MOX_IO_FORCE };

using mox_flagword = std::uint32_t;
inline constexpr mox_flagword MOX_NO_FLAGS = 0x0;
inline constexpr mox_flagword MOX_HAS_RELOCS = 0x1;
inline constexpr mox_flagword MOX_EXECUTABLE = 0x2;
inline constexpr mox_flagword MOX_HAS_LINENO = 0x4;
inline constexpr mox_flagword MOX_HAS_DEBUG = 0x8;
inline constexpr mox_flagword MOX_HAS_SYMBOLS = 0x10;
inline constexpr mox_flagword MOX_HAS_LOCALS = 0x20;
inline constexpr mox_flagword MOX_DYNAMIC = 0x40;
inline constexpr mox_flagword MOX_WRITE_PROTECTED_TEXT = 0x80;
inline constexpr mox_flagword MOX_PAGED = 0x100;
inline constexpr mox_flagword MOX_TRADITIONAL_LAYOUT = 0x400;
inline constexpr mox_flagword MOX_IN_MEMORY = 0x800;
inline constexpr mox_flagword MOX_REPRODUCIBLE_OUTPUT = 0x2000;
inline constexpr mox_flagword MOX_COMPRESS = 0x4000;
inline constexpr mox_flagword MOX_DECOMPRESS = 0x8000;
inline constexpr mox_flagword MOX_PLUGIN = 0x10000;
inline constexpr mox_flagword MOX_COMPRESS_ELF_FORMAT = 0x20000;
inline constexpr mox_flagword MOX_CONVERT_ELF_COMMON = 0x40000;
inline constexpr mox_flagword MOX_USE_ELF_COMMON = 0x80000;
inline constexpr mox_flagword MOX_MEMBER_FULL_PATH = 0x100000;
inline constexpr mox_flagword MOX_CLOSED_BY_CACHE = 0x200000;
inline constexpr mox_flagword MOX_COMPRESS_ZSTD = 0x400000;
inline constexpr mox_flagword MOX_NO_SECTION_HEADER = 0x800000;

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
  open_hash_table* parent_cache;
  std::int64_t key;
};

struct mox {
  const char* file_name;
  const mox_target* target;
  void* stream;
  const mox_iovec* io;
  mox* cache_prev;
  mox* cache_next;
  mox_read_window* read_window;  // the open-file cache's bytes of the file; none while closed
  std::uint64_t position;
  std::int32_t mtime;
  std::uint32_t id;
  mox_flagword flags;

  unsigned format : 3;
  unsigned direction : 2;
  unsigned last_io : 2;
  unsigned reopenable : 1;
  unsigned target_by_default : 1;
  unsigned was_opened : 1;
  unsigned has_mtime : 1;
  unsigned hide_symbols : 1;
  unsigned output_started : 1;
  unsigned has_symbol_map : 1;
  unsigned thin_archive : 1;
  unsigned no_member_cache : 1;
  unsigned linker_input : 1;  // opened as input to a link: debugging sections take their plain names
  unsigned plugin_state : 2;
  unsigned plugin_output : 1;
  unsigned lto_kind : 3;
  unsigned in_format_check : 1;

  mox* plugin_substitute;
  std::uint64_t base_offset;
  std::uint64_t header_end;
  mox_hash_table section_table;
  mox_section* sections;
  mox_section* last_section;
  mox_section* object_only_section;
  std::uint32_t section_count;
  std::int32_t plugin_descriptor;
  std::uint32_t archive_plugin_fd_opens;
  std::uint64_t allocated_bytes;
  mox_vma entry_address;
  mox_symbol** output_symbols;
  std::uint32_t symbol_count;
  std::uint32_t dynamic_symbol_count;
  const mox_arch_entry* architecture_entry;
  std::uint64_t cached_size;
  void* member_data;
  mox* containing_archive;
  mox* next_written_member;  // also links the nested archives of a thin archive, which are never written
  mox* first_written_member;
  mox* nested_archives;
  void* format_data;
  void* user_data;
  object_pool* pool;
  const void* build_identifier;
  bool damage_warned;
};

[[nodiscard]] inline bool mox_is_readable(const mox* handle) {
  return handle->direction == MOX_DIR_READ || handle->direction == MOX_DIR_BOTH;
}
[[nodiscard]] inline bool mox_is_writable(const mox* handle) {
  return handle->direction == MOX_DIR_WRITE || handle->direction == MOX_DIR_BOTH;
}

[[nodiscard]] mox* mox_open_read(const char* file_name, const char* target_name);
/// `mox_open_read` for files the user did not name, which may be anything: a file that is not a
/// regular file is refused without waiting on it, with an input error that names it.
[[nodiscard]] mox* _mox_open_read_ordinary(const char* file_name, const char* target_name);
/// Opens a copy of `size` bytes as an in-memory handle named `name`.
[[nodiscard]] mox* mox_open_memory(const char* name, const char* target_name, const void* bytes, std::uint64_t size);
[[nodiscard]] bool mox_close(mox* handle);
[[nodiscard]] bool mox_close_no_write(mox* handle);
[[nodiscard]] const char* mox_set_file_name(mox* handle, const char* name);
[[nodiscard]] void* mox_alloc(mox* handle, std::uint64_t size);
[[nodiscard]] void* mox_alloc_zeroed(mox* handle, std::uint64_t size);
void mox_release(mox* handle, void* block);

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

/// A zeroed block of `count` records of `size` bytes; "memory exhausted" when the product overflows.
[[nodiscard]] void* _mox_alloc_array(mox* handle, std::uint64_t count, std::uint64_t size);

/// A new zeroed array of `count` records of T from the handle's pool.
template <class T>
[[nodiscard]] T* pool_new_array(mox* handle, std::uint64_t count) {
  static_assert(std::is_trivially_destructible_v<T>, "pool memory is released without destructors");
  return static_cast<T*>(_mox_alloc_array(handle, count, sizeof(T)));
}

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
