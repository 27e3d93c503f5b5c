// Sections of a handle, the four shared standard sections, and the generic symbol record.
#pragma once

#include <cstdint>

#include "lib/core/handle.h"

namespace libmox {

using mox_section_flags = std::uint32_t;
inline constexpr mox_section_flags MOX_SEC_NO_FLAGS = 0x0;
inline constexpr mox_section_flags MOX_SEC_ALLOCATED = 0x1;
inline constexpr mox_section_flags MOX_SEC_LOADED = 0x2;
inline constexpr mox_section_flags MOX_SEC_RELOCS = 0x4;
inline constexpr mox_section_flags MOX_SEC_READ_ONLY = 0x8;
inline constexpr mox_section_flags MOX_SEC_CODE = 0x10;
inline constexpr mox_section_flags MOX_SEC_DATA = 0x20;
inline constexpr mox_section_flags MOX_SEC_ROM = 0x40;
inline constexpr mox_section_flags MOX_SEC_CONSTRUCTOR = 0x80;
inline constexpr mox_section_flags MOX_SEC_HAS_CONTENTS = 0x100;
inline constexpr mox_section_flags MOX_SEC_NEVER_LOAD = 0x200;
inline constexpr mox_section_flags MOX_SEC_THREAD_LOCAL = 0x400;
inline constexpr mox_section_flags MOX_SEC_COMMON = 0x1000;
inline constexpr mox_section_flags MOX_SEC_DEBUGGING = 0x2000;
inline constexpr mox_section_flags MOX_SEC_IN_MEMORY = 0x4000;
inline constexpr mox_section_flags MOX_SEC_EXCLUDE = 0x8000;
inline constexpr mox_section_flags MOX_SEC_SORT_ENTRIES = 0x10000;
inline constexpr mox_section_flags MOX_SEC_LINK_ONCE = 0x20000;
inline constexpr mox_section_flags MOX_SEC_LINKER_CREATED = 0x100000;
inline constexpr mox_section_flags MOX_SEC_SMALL_DATA = 0x400000;
inline constexpr mox_section_flags MOX_SEC_MERGE = 0x800000;
inline constexpr mox_section_flags MOX_SEC_STRINGS = 0x1000000;
inline constexpr mox_section_flags MOX_SEC_GROUP = 0x2000000;
inline constexpr mox_section_flags MOX_SEC_OCTETS = 0x40000000;

/// Values of a section's compression_state.
enum mox_compression_state : std::uint8_t {
  MOX_COMPRESSION_NONE,
  MOX_COMPRESSION_FOR_OUTPUT,
  MOX_COMPRESSION_ZLIB_INPUT,
  MOX_COMPRESSION_ZSTD_INPUT,
};

struct mox_section {
  const char* name;
  mox_section* next;
  mox_section* prev;
  std::uint32_t id;
  std::uint32_t index;
  mox_section_flags flags;

  unsigned address_from_file : 1;
  unsigned standard_mark : 1;
  unsigned compression_state : 2;
  unsigned uses_rela : 1;
  unsigned mapped : 1;

  mox_vma vma;
  mox_vma lma;
  mox_size_type size;
  mox_size_type raw_size;
  mox_size_type packed_size;
  mox_section* link_output_section;
  std::uint32_t relocation_count;
  std::uint32_t align_log2;
  mox_file_ptr file_pos;
  std::uint8_t* contents;
  std::uint32_t entry_size;
  std::int32_t format_index;
  void* format_data;
  mox* owner;
  mox_symbol* symbol;

  // Relocation bookkeeping: where the relocations are in the file, and any read so far.
  mox_file_ptr relocation_file_pos;
  void* relocations;
};

/// Formats whose sections can belong to named groups (ELF) put this record first in their
/// per-section data, so that diagnostics can name a member's group.
struct mox_group_link {
  mox_section* next_in_group;
  const char* group_name;
};

using mox_symbol_flags = std::uint32_t;
inline constexpr mox_symbol_flags MOX_SYM_NO_FLAGS = 0x0;
inline constexpr mox_symbol_flags MOX_SYM_LOCAL = 0x1;
inline constexpr mox_symbol_flags MOX_SYM_GLOBAL = 0x2;
inline constexpr mox_symbol_flags MOX_SYM_DEBUGGING = 0x4;
inline constexpr mox_symbol_flags MOX_SYM_FUNCTION = 0x8;
inline constexpr mox_symbol_flags MOX_SYM_ELF_COMMON = 0x40;
inline constexpr mox_symbol_flags MOX_SYM_WEAK = 0x80;
inline constexpr mox_symbol_flags MOX_SYM_SECTION = 0x100;
inline constexpr mox_symbol_flags MOX_SYM_INDIRECT = 0x2000;
inline constexpr mox_symbol_flags MOX_SYM_FILE = 0x4000;
inline constexpr mox_symbol_flags MOX_SYM_DYNAMIC = 0x8000;
inline constexpr mox_symbol_flags MOX_SYM_OBJECT = 0x10000;
inline constexpr mox_symbol_flags MOX_SYM_THREAD_LOCAL = 0x40000;
inline constexpr mox_symbol_flags MOX_SYM_RELC = 0x80000;
inline constexpr mox_symbol_flags MOX_SYM_SRELC = 0x100000;
inline constexpr mox_symbol_flags MOX_SYM_INDIRECT_FUNCTION = 0x400000;
inline constexpr mox_symbol_flags MOX_SYM_UNIQUE = 0x800000;
inline constexpr mox_symbol_flags MOX_SYM_SECTION_USED = 0x1000000;

struct mox_symbol {
  mox* owner;
  const char* name;
  mox_vma value;
  mox_symbol_flags flags;
  mox_section* section;
  union {
    void* p;
    std::intptr_t i;
  } user_data;
};

/// What describe_symbol fills in.
struct mox_symbol_info {
  mox_vma value;
  char type;
  const char* name;
};

/// The name readers give a symbol whose name cannot be read; shown as "<corrupt>".
extern const char mox_corrupt_symbol_name[];

// The four standard sections, shared by every handle and never in a handle's list.
// They are constant in use; they are not declared const only because sections are
// passed around as mutable pointers.
extern mox_section mox_com_section;
extern mox_section mox_und_section;
extern mox_section mox_abs_section;
extern mox_section mox_ind_section;

[[nodiscard]] inline bool mox_is_com_section(const mox_section* s) { return s == &mox_com_section; }
[[nodiscard]] inline bool mox_is_und_section(const mox_section* s) { return s == &mox_und_section; }
[[nodiscard]] inline bool mox_is_abs_section(const mox_section* s) { return s == &mox_abs_section; }
[[nodiscard]] inline bool mox_is_ind_section(const mox_section* s) { return s == &mox_ind_section; }

/// The library-wide counter of section ids; recognition saves and restores it.
[[nodiscard]] std::uint32_t _mox_section_id_counter();
void _mox_set_section_id_counter(std::uint32_t value);
/// First id given to a section of a handle (0-3 belong to the standard sections).
inline constexpr std::uint32_t MOX_FIRST_SECTION_ID = 16;

/// The section table's entry: link header followed by the section.
struct mox_section_entry {
  mox_hash_entry root;
  mox_section section;
};

using mox_section_visit_fn = void (*)(mox* handle, mox_section* section, void* arg);
using mox_section_predicate_fn = bool (*)(mox* handle, mox_section* section, void* arg);

// Writing a file goes in this order: create every section and set its size and flags, then write
// contents. After the first mox_section_write on a handle the creators and mox_section_set_size
// refuse with "invalid operation".

[[nodiscard]] mox_section* mox_section_get_or_create(mox* handle, const char* name);
/// Null with no error set when the name is a standard section's or already taken; null with
/// "invalid operation" once contents have been written.
[[nodiscard]] mox_section* mox_section_create(mox* handle, const char* name, mox_section_flags flags);
[[nodiscard]] mox_section* mox_section_create_duplicate(mox* handle, const char* name, mox_section_flags flags);
[[nodiscard]] mox_section* mox_section_by_name(mox* handle, const char* name);
[[nodiscard]] mox_section* mox_section_next_by_name(mox* handle, mox_section* section);
[[nodiscard]] mox_section* mox_section_by_name_if(mox* handle, const char* name, mox_section_predicate_fn predicate,
                                                  void* arg);
[[nodiscard]] mox_section* mox_linker_section_by_name(mox* handle, const char* name);
[[nodiscard]] char* mox_get_unique_section_name(mox* handle, const char* name_template, int* counter);
void mox_map_over_sections(mox* handle, mox_section_visit_fn visit, void* arg);
[[nodiscard]] mox_section* mox_section_find_if(mox* handle, mox_section_predicate_fn predicate, void* arg);
bool mox_section_set_flags(mox_section* section, mox_section_flags flags);
[[nodiscard]] bool mox_section_set_size(mox_section* section, mox_size_type size);
void mox_section_rename(mox_section* section, const char* new_name);
[[nodiscard]] bool mox_section_read(mox* handle, mox_section* section, void* buffer, mox_file_ptr offset,
                                    mox_size_type count);
[[nodiscard]] bool mox_section_write(mox* handle, mox_section* section, const void* data, mox_file_ptr offset,
                                     mox_size_type count);
/// The full, decompressed contents in a heap buffer the caller frees.
[[nodiscard]] bool mox_malloc_and_get_section(mox* handle, mox_section* section, std::uint8_t** buffer);
/// The whole section, decompressed when its status says so. With *buffer null a heap buffer is
/// allocated for the caller; otherwise the caller's buffer must hold the full size.
[[nodiscard]] bool mox_section_read_full(mox* handle, mox_section* section, std::uint8_t** buffer);
[[nodiscard]] bool _mox_section_size_implausible(mox* handle, mox_section* section);
void _mox_section_list_clear(mox* handle);
/// Sizes the section table for `count` sections ahead of creating them.
void _mox_section_table_reserve(mox* handle, std::uint64_t count);
/// The size limit of reads: raw_size when set and the handle is not being written, else size.
[[nodiscard]] mox_size_type _mox_section_read_limit(const mox* handle, const mox_section* section);

[[nodiscard]] bool generic_section_created(mox* handle, mox_section* section);
[[nodiscard]] bool generic_read_section_contents(mox* handle, mox_section* section, void* buffer, mox_file_ptr offset,
                                                 mox_size_type count);
[[nodiscard]] mox_symbol* generic_new_empty_symbol(mox* handle);
void generic_describe_symbol(mox* handle, mox_symbol* symbol, mox_symbol_info* info);
[[nodiscard]] char mox_symbol_class(const mox_symbol* symbol);
/// The section of `output` whose address a written symbol's value is relative to: the section its
/// own was placed in (link_output_section), its own section when made on `output`, else the output
/// section of the same name. None for undefined and common symbols, which have no place in an
/// image, and for symbols whose section has no counterpart in the output.
[[nodiscard]] const mox_section* _mox_output_section_of(mox* output, const mox_symbol* symbol);

/// The section-table constructor: a whole entry with the section part cleared.
[[nodiscard]] mox_hash_entry* mox_section_entry_new(mox_hash_entry* entry, mox_hash_table* table, const char* key);

/// Adapter for our own callers: visits the sections with a lambda.
template <class F>
void for_each_section(mox* handle, F&& visit) {
  mox_map_over_sections(
      handle,
      [](mox* h, mox_section* s, void* arg) { (*static_cast<std::remove_reference_t<F>*>(arg))(h, s); },
      &visit);
}

}  // namespace libmox
