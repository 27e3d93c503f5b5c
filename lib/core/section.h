// Sections of a handle, the four shared standard sections, and the generic symbol record.
#pragma once

#include <cstdint>

#include "lib/core/handle.h"
#include "mox/mox.h"

namespace libmox {

/// Formats whose sections can belong to named groups (ELF) put this record first in their
/// per-section data, so that diagnostics can name a member's group.
struct mox_group_link {
  mox_section* next_in_group;
  const char* group_name;
};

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

[[nodiscard]] bool _mox_section_size_implausible(mox* handle, mox_section* section);
void _mox_section_list_clear(mox* handle);
/// Sizes the section table for `count` sections ahead of creating them.
void _mox_section_table_reserve(mox* handle, std::uint64_t count);
/// The size limit of reads: raw_size when set and the handle is not being written, else size.
[[nodiscard]] mox_size_type _mox_section_read_limit(const mox* handle, const mox_section* section);

/// A section's private record and its own symbol, made by its format together with it. Making
/// them is the work of the target's section_created hook, so a section made with them skips it.
struct mox_section_parts {
  void* format_data;
  mox_symbol* symbol;
};
/// mox_section_create_duplicate for a section whose parts its format has made.
[[nodiscard]] mox_section* _mox_section_create_with_parts(mox* handle, const char* name, mox_section_flags flags,
                                                          const mox_section_parts& parts);

[[nodiscard]] bool generic_section_created(mox* handle, mox_section* section);
/// Makes `symbol`, a new empty symbol of the section's handle, the section's own symbol.
inline void _mox_attach_section_symbol(mox_section* section, mox_symbol* symbol) {
  symbol->name = section->name;
  symbol->value = 0;
  symbol->section = section;
  symbol->flags = MOX_SYM_SECTION;
  section->symbol = symbol;
}
[[nodiscard]] bool generic_read_section_contents(mox* handle, mox_section* section, void* buffer, mox_file_ptr offset,
                                                 mox_size_type count);
[[nodiscard]] mox_symbol* generic_new_empty_symbol(mox* handle);
void generic_describe_symbol(mox* handle, mox_symbol* symbol, mox_symbol_info* info);
/// The section of `output` whose address a written symbol's value is relative to: the section its
/// own was placed in (link_output_section), its own section when made on `output`, else the output
/// section of the same name. None for undefined and common symbols, which have no place in an
/// image, and for symbols whose section has no counterpart in the output.
[[nodiscard]] const mox_section* _mox_output_section_of(mox* output, const mox_symbol* symbol);

/// The section-table constructor: a whole entry with the section part cleared.
[[nodiscard]] mox_hash_entry* mox_section_entry_new(mox_hash_entry* entry, mox_hash_table* table, const char* key);

}  // namespace libmox
