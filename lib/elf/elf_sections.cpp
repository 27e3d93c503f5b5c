// ELF section headers to sections: symbol and string tables, relocations, flags and load addresses.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>

#include "lib/core/bytes.h"
#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "lib/elf/elf_internal.h"

namespace libmox {
namespace {

// Legitimate files link headers a few levels deep at most (relocations to a symbol table to its
// strings); a deeper chain is as useless as a loop and would only exhaust the stack.
constexpr std::uint32_t max_dependency_depth = 64;

void warn_loop(mox* handle) {
  _mox_diagnostic("%pB: warning: loop in section dependencies detected", static_cast<void*>(handle));
}

// The string at `offset` of a string table already read whole and properly ended; null otherwise.
[[nodiscard]] const char* string_in_loaded_table(const elf_section_header* table, std::uint32_t offset) {
  // The size check comes first, so an empty table returns before its last byte is read: with
  // sh_size 0, every offset is at least 0 and fails. The last-byte test keeps any returned string
  // inside the table.
  if (table == nullptr || table->contents == nullptr || offset >= table->sh_size ||
      table->contents[table->sh_size - 1] != 0)
    return nullptr;
  return reinterpret_cast<const char*>(table->contents) + offset;
}

// Name prefixes are compared without measuring the name first: most names differ early.
[[nodiscard]] bool has_prefix(const char* name, std::string_view prefix) {
  // Stops at the first differing character. A name shorter than the prefix ends with its
  // terminating zero, which differs from the prefix character there, so the loop never reads past
  // the name.
  for (const char c : prefix)
    if (*name++ != c) return false;
  return true;
}

// Marks a header as being processed for as long as its processing lasts.
class processing_mark {
 public:
  // Shares in_progress and process_depth with elf_process_section_header, which refuses a header
  // already marked or a chain already too deep. The destructor clears both on every return path,
  // including early failures, so a header left by a failed branch can be tried again.
  processing_mark(elf_file_data& data, std::uint32_t index) : data_(data), index_(index) {
    data_.in_progress[index_] = 1;
    ++data_.process_depth;
  }
  processing_mark(const processing_mark&) = delete;
  processing_mark& operator=(const processing_mark&) = delete;
  ~processing_mark() {
    data_.in_progress[index_] = 0;
    --data_.process_depth;
  }

 private:
  elf_file_data& data_;
  std::uint32_t index_;
};

// Builds, once per file, the headers that name each index in sh_link, in ascending order, so
// that looking them up does not rescan the whole table at every level.
[[nodiscard]] bool build_link_lists(mox* handle, elf_file_data& data) {
  // A counting sort into compact lists, built once per file and never rebuilt, so later changes to
  // sh_link are not reflected. Example: four headers where 1, 2 and 3 link to 2, 0 and 2. The
  // counts give start [0,1,0,2,0], the prefix sums give [0,1,1,3,3], and list becomes [2,1,3].
  // Index 2 owns list[1..3), which is {1,3}. Header 0 is skipped, and links at or past the count
  // are left out.
  if (data.linked_from_start != nullptr) return true;
  const std::uint64_t count = data.section_count;
  auto* start = pool_new_array<std::uint32_t>(handle, count + 1);
  auto* cursor = pool_new_array<std::uint32_t>(handle, count + 1);
  auto* list = pool_new_array<std::uint32_t>(handle, count);
  if (start == nullptr || cursor == nullptr || list == nullptr) return false;
  for (std::uint32_t i = 1; i < count; ++i)
    if (data.sections[i]->sh_link < count) ++start[data.sections[i]->sh_link + 1];
  // Turns the per-index counts into starting offsets, so start[k+1] - start[k] is the number of
  // headers linking to k.
  for (std::uint64_t k = 1; k <= count; ++k) start[k] += start[k - 1];
  // cursor advances as entries are placed while start keeps the offsets. Only start and list are
  // kept afterwards.
  std::memcpy(cursor, start, (count + 1) * sizeof(std::uint32_t));
  for (std::uint32_t i = 1; i < count; ++i)
    if (data.sections[i]->sh_link < count) list[cursor[data.sections[i]->sh_link]++] = i;
  data.linked_from_start = start;
  data.linked_from = list;
  return true;
}

struct index_range {
  const std::uint32_t* first;
  const std::uint32_t* last;
  [[nodiscard]] const std::uint32_t* begin() const { return first; }
  [[nodiscard]] const std::uint32_t* end() const { return last; }
};

// The headers linked to `index` when the list was built; callers recheck sh_link, which a
// dynamic section may have changed since.
[[nodiscard]] index_range linked_to(const elf_file_data& data, std::uint32_t index) {
  // Needs build_link_lists to have run. The range is [start[index], start[index+1]), using the
  // extra last element of start.
  return {data.linked_from + data.linked_from_start[index], data.linked_from + data.linked_from_start[index + 1]};
}

[[nodiscard]] elf_section_header* redirect_to_copy(elf_file_data& data, std::uint32_t index, elf_section_header& copy) {
  // Moves the header into a record held in elf_file_data and points the table entry at it, so
  // later lookups through sections[] see the copy. A pointer the caller already holds still refers
  // to the old record, which is why callers carry on with the returned pointer.
  copy = *data.sections[index];
  data.sections[index] = &copy;
  return &copy;
}

[[nodiscard]] bool process_dynamic(mox* handle, elf_section_header* header, const char* name, std::uint32_t index) {
  // The section is made before sh_link is checked, so a dynamic section with a bad string link
  // still gets a section.
  if (!elf_create_section_for_header(handle, header, name, index)) return false;
  elf_file_data& data = *elf_data(handle);
  const elf_section_header* strings = elf_header_at(handle, header->sh_link);
  if (strings == nullptr) return false;
  if (strings->sh_type == SHT_STRTAB) return true;
  // The link does not name a string table, so the dynamic symbol table's string link is borrowed:
  // from the table already taken, or else from the first SHT_DYNSYM header in index order. If
  // there is neither, sh_link stays as it was.
  if (data.dynsymtab_index != 0) {
    header->sh_link = data.dynsymtab_header.sh_link;
    return true;
  }
  for (std::uint32_t i = 1; i < data.section_count; ++i) {
    if (data.sections[i]->sh_type != SHT_DYNSYM) continue;
    header->sh_link = data.sections[i]->sh_link;
    break;
  }
  return true;
}

enum class table_check : std::uint8_t { usable, empty, bad };

[[nodiscard]] table_check check_symbol_table(elf_section_header& header) {
  // A size mismatch rejects the table outright. Otherwise sh_info entries must fit in sh_size,
  // computed in 64 bits so the product cannot wrap. Example: entsize 16, sh_info 3 and size 32
  // need 48 bytes, so the table is bad. With size 0 it is empty instead, and sh_info is reset to
  // 0.
  if (header.sh_entsize != ELF32_SYMBOL_SIZE) return table_check::bad;
  if (std::uint64_t{header.sh_info} * header.sh_entsize <= header.sh_size) return table_check::usable;
  if (header.sh_size != 0) return table_check::bad;
  header.sh_info = 0;
  return table_check::empty;
}

// The extended index table of a symbol table is found by its sh_link, anywhere in the file: the
// headers after the symbol table first, then those before it. A plain pass over the headers costs
// less than the link lists, which would take three words a header.
[[nodiscard]] bool find_extended_index_table(mox* handle, std::uint32_t index) {
  elf_file_data& data = *elf_data(handle);
  // A table already registered under this symbol table ends the search, so a symbol table
  // processed again does not start a second one.
  for (const elf_shndx_entry* entry = data.shndx_list; entry != nullptr; entry = entry->next)
    if (entry->header.sh_link == index) return true;
  if (!data.has_shndx_headers) return true;
  const auto is_its_table = [&data, index](std::uint32_t i) {
    const elf_section_header& candidate = *data.sections[i];
    return candidate.sh_type == SHT_SYMTAB_SHNDX && candidate.sh_link == index;
  };
  const std::uint32_t count = data.section_count;
  for (std::uint32_t i = index + 1; i < count; ++i)
    if (is_its_table(i)) return elf_process_section_header(handle, i);
  // Index itself is included but never matches, since it is a symbol table and not an index table.
  // Only the first match is processed, and its result is returned.
  for (std::uint32_t i = 1; i <= index && i < count; ++i)
    if (is_its_table(i)) return elf_process_section_header(handle, i);
  return true;
}

[[nodiscard]] bool process_symtab(mox* handle, elf_section_header* header, const char* name, std::uint32_t index) {
  elf_file_data& data = *elf_data(handle);
  // Processing again returns at once. This guard and processed_already keep the first
  // registration.
  if (data.symtab_index == index) return true;
  const table_check check = check_symbol_table(*header);
  // An empty table is skipped successfully without being registered. A bad one fails the whole
  // header.
  if (check != table_check::usable) return check == table_check::empty;
  if (data.symtab_index != 0) {
    _mox_diagnostic("%pB: warning: multiple symbol tables detected - ignoring the table in section %u",
                    static_cast<void*>(handle), index);
    return true;
  }
  data.symtab_index = index;
  // From here the header is the copy in symtab_header, so symtab_header.sh_link can be compared by
  // claim_strtab and shown_as_section.
  header = redirect_to_copy(data, index, data.symtab_header);
  handle->flags |= MOX_HAS_SYMBOLS;
  // Only an allocated symbol table of a dynamic object becomes a section. Other symbol tables are
  // kept only as the registered header.
  if ((header->sh_flags & SHF_ALLOC) != 0 && (handle->flags & MOX_DYNAMIC) != 0 &&
      !elf_create_section_for_header(handle, header, name, index))
    return false;
  return find_extended_index_table(handle, index);
}

[[nodiscard]] bool process_dynsym(mox* handle, elf_section_header* header, const char* name, std::uint32_t index) {
  elf_file_data& data = *elf_data(handle);
  // Unlike the static table, a usable dynamic symbol table always gets a section of its own.
  if (data.dynsymtab_index == index) return true;
  const table_check check = check_symbol_table(*header);
  if (check != table_check::usable) return check == table_check::empty;
  if (data.dynsymtab_index != 0) {
    _mox_diagnostic("%pB: warning: multiple dynamic symbol tables detected - ignoring the table in section %u",
                    static_cast<void*>(handle), index);
    return true;
  }
  data.dynsymtab_index = index;
  header = redirect_to_copy(data, index, data.dynsymtab_header);
  return elf_create_section_for_header(handle, header, name, index);
}

[[nodiscard]] bool process_shndx(mox* handle, std::uint32_t index) {
  elf_file_data& data = *elf_data(handle);
  // The list is searched by index, so the same header is never recorded twice. New entries go at
  // the head of the list. The header gets its copy in the entry but no section.
  for (const elf_shndx_entry* entry = data.shndx_list; entry != nullptr; entry = entry->next)
    if (entry->index == index) return true;
  auto* entry = pool_new<elf_shndx_entry>(handle);
  if (entry == nullptr) return false;
  entry->index = index;
  (void)redirect_to_copy(data, index, entry->header);
  entry->next = data.shndx_list;
  data.shndx_list = entry;
  return true;
}

// A string table that no registered table claims may still belong to a symbol table not seen yet.
[[nodiscard]] bool claim_strtab(mox* handle, const char* name, std::uint32_t index, bool& claimed) {
  elf_file_data& data = *elf_data(handle);
  // claimed starts true and is cleared only if neither registered table links here. The caller
  // tells success apart from "not mine" through it.
  claimed = true;
  if (data.symtab_index != 0 && data.symtab_header.sh_link == index) {
    (void)redirect_to_copy(data, index, data.strtab_header);
    return true;
  }
  if (data.dynsymtab_index != 0 && data.dynsymtab_header.sh_link == index)
    return elf_create_section_for_header(handle, redirect_to_copy(data, index, data.dynstrtab_header), name, index);
  claimed = false;
  return true;
}

[[nodiscard]] bool process_strtab(mox* handle, elf_section_header* header, const char* name, std::uint32_t index) {
  elf_file_data& data = *elf_data(handle);
  // An existing section means the table was already handled, either as a dynamic string table or
  // as a plain section.
  if (header->section != nullptr) return true;
  // The section header string table is redirected to shstrtab_header and never becomes a section.
  if (index == data.header.e_shstrndx) {
    (void)redirect_to_copy(data, index, data.shstrtab_header);
    return true;
  }
  bool claimed = false;
  if (const bool ok = claim_strtab(handle, name, index, claimed); claimed) return ok;
  // While a symbol table is still missing, the headers that link to this index are processed,
  // since one of them may be that table. After each one that registers, the claim is retried.
  if ((data.symtab_index == 0 || data.dynsymtab_index == 0) && data.section_count >= 2) {
    if (!build_link_lists(handle, data)) return false;
    for (const std::uint32_t i : linked_to(data, index)) {
      if (data.sections[i]->sh_link != index) continue;
      // A string table linking to itself would recurse into itself, so it fails here.
      if (i == index) return false;
      if (!elf_process_section_header(handle, i)) return false;
      if (i != data.symtab_index && i != data.dynsymtab_index) continue;
      const bool ok = claim_strtab(handle, name, index, claimed);
      if (claimed) return ok;
    }
  }
  // Reads the table entry rather than header, because the processing above may have replaced it.
  return elf_create_section_for_header(handle, data.sections[index], name, index);
}

[[nodiscard]] std::uint64_t relocation_entry_size(std::uint32_t type) {
  // The sizes of ELF32 Rel, Rela and Relr entries. Any other value of sh_entsize fails
  // process_relocs.
  if (type == SHT_REL) return 8;
  if (type == SHT_RELA) return 12;
  return 4;
}

[[nodiscard]] bool shown_as_section(const mox* handle, const elf_section_header& header) {
  const elf_file_data& data = *elf_data(handle);
  // True means the relocation table becomes a section of its own rather than being attached to a
  // target. That happens for allocated tables in executables and dynamic objects, compressed
  // tables, RELR tables, tables not linked to the registered symbol table, tables with no valid
  // target, and tables whose target is itself a relocation table.
  if ((handle->flags & (MOX_EXECUTABLE | MOX_DYNAMIC)) != 0 && (header.sh_flags & SHF_ALLOC) != 0) return true;
  if ((header.sh_flags & SHF_COMPRESSED) != 0 || header.sh_type == SHT_RELR) return true;
  if (header.sh_link == 0 || header.sh_link != data.symtab_index) return true;
  if (header.sh_info == 0 || header.sh_info >= data.section_count) return true;
  const std::uint32_t target_type = data.sections[header.sh_info]->sh_type;
  return target_type == SHT_REL || target_type == SHT_RELA;
}

// A second table of the same kind for one section becomes a section of its own.
[[nodiscard]] bool take_secondary_relocs(mox* handle, elf_section_header* header, const char* name,
                                         std::uint32_t index) {
  // Only a RELA table can become secondary. It is retyped before the section is made, so the
  // section sees SHT_SECONDARY_RELOC. For REL nothing is made and false is returned.
  if (header->sh_type != SHT_RELA) return false;
  header->sh_type = SHT_SECONDARY_RELOC;
  return elf_create_section_for_header(handle, header, name, index);
}

void attach_relocs(mox* handle, elf_section_header* relocs, mox_section* target) {
  elf_section_info& info = *elf_section_data(target);
  if (relocs->sh_type == SHT_REL)
    info.rel_hdr = relocs;
  else
    info.rela_hdr = relocs;
  // Counts accumulate across the REL and RELA tables of one target. Example: sh_size 96 with
  // entsize 12 adds 8. Entsize 0 adds nothing instead of dividing by zero.
  target->relocation_count +=
      static_cast<std::uint32_t>(relocs->sh_entsize == 0 ? 0 : relocs->sh_size / relocs->sh_entsize);
  target->flags |= MOX_SEC_RELOCS;
  // Clears any relocations already held for the target, and points its relocation file position at
  // this table.
  target->relocations = nullptr;
  target->relocation_file_pos = static_cast<mox_file_ptr>(relocs->sh_offset);
  // An empty RELA table does not switch the target to RELA.
  if (relocs->sh_type == SHT_RELA && relocs->sh_size != 0) target->uses_rela = 1;
  handle->flags |= MOX_HAS_RELOCS;
}

[[nodiscard]] bool process_relocs(mox* handle, elf_section_header* header, const char* name, std::uint32_t index) {
  elf_file_data& data = *elf_data(handle);
  // Entsize must match the type exactly. A mismatch fails the header rather than giving a section.
  if (header->sh_entsize != relocation_entry_size(header->sh_type)) return false;
  if (header->sh_link >= data.section_count) {
    _mox_diagnostic("%pB: invalid link %u for reloc section %s (index %u)", static_cast<void*>(handle), header->sh_link,
                    name, index);
    return elf_create_section_for_header(handle, header, name, index);
  }
  const std::uint32_t linked_type = data.sections[header->sh_link]->sh_type;
  // The linked symbol table is processed first so that symtab_index is set before shown_as_section
  // compares sh_link with it. Other link types are not processed here.
  if ((linked_type == SHT_SYMTAB || linked_type == SHT_DYNSYM) && !elf_process_section_header(handle, header->sh_link))
    return false;
  if (shown_as_section(handle, *header)) return elf_create_section_for_header(handle, header, name, index);
  // The target is processed by sh_info, which shown_as_section has already checked against the
  // section count. A target that yields no section fails the table.
  if (!elf_process_section_header(handle, header->sh_info)) return false;
  mox_section* target = data.sections[header->sh_info]->section;
  if (target == nullptr) return false;
  const elf_section_info& info = *elf_section_data(target);
  // A table of the same kind is already attached. Such a second table becomes a separate RELA
  // section, or for REL it is reported and dropped while processing still succeeds.
  if ((header->sh_type == SHT_REL ? info.rel_hdr : info.rela_hdr) != nullptr) {
    if (take_secondary_relocs(handle, header, name, index)) {
      elf_section_data(target)->has_secondary_relocs = true;
      return true;
    }
    _mox_diagnostic("%pB: warning: secondary relocation section '%s' for section %pA found - ignoring",
                    static_cast<void*>(handle), name, static_cast<void*>(target));
    return true;
  }
  // Header records live as long as the handle, so the target can point at this one.
  attach_relocs(handle, header, target);
  return true;
}

[[nodiscard]] bool process_versions(mox* handle, elf_section_header* header, const char* name, std::uint32_t index) {
  elf_file_data& data = *elf_data(handle);
  elf_section_header* copy = nullptr;
  if (header->sh_type == SHT_ZOT_VERSYM) {
    // Version symbol entries are two bytes. Any other size fails the header.
    if (header->sh_entsize != 2) return false;
    data.versym_index = index;
    copy = redirect_to_copy(data, index, data.versym_header);
  } else if (header->sh_type == SHT_ZOT_VERDEF) {
    // The index of a version definition or requirement table is recorded only when sh_info is
    // nonzero. The header is redirected and gets a section either way.
    if (header->sh_info != 0) data.verdef_index = index;
    copy = redirect_to_copy(data, index, data.verdef_header);
  } else {
    if (header->sh_info != 0) data.verneed_index = index;
    copy = redirect_to_copy(data, index, data.verneed_header);
  }
  return elf_create_section_for_header(handle, copy, name, index);
}

[[nodiscard]] bool process_other(mox* handle, elf_section_header* header, const char* name, std::uint32_t index) {
  const elf_target_params& params = *elf_params(handle);
  // Attributes match either the generic type or the target's own attributes type. The target's
  // hook below sees neither of them.
  if (header->sh_type == SHT_ZOT_ATTRIBUTES || header->sh_type == params.attributes_section_type) {
    if (!elf_create_section_for_header(handle, header, name, index)) return false;
    // Damaged attributes matter to whoever compares them, not to reading the file.
    (void)_mox_elf_parse_attributes(handle, header->section);
    return true;
  }
  // The target hook gets the first say on every other type. Success there ends processing.
  if (params.section_from_header(handle, header, name, index)) return true;
  const std::uint32_t type = header->sh_type;
  // As a fallback, user-range types become sections only when not allocated, and OS-range types
  // only without SHF_OS_NONCONFORMING. Anything else is reported and fails the header.
  if (type >= SHT_LOUSER && (header->sh_flags & SHF_ALLOC) == 0)
    return elf_create_section_for_header(handle, header, name, index);
  if (type >= SHT_LOOS && type <= SHT_HIOS && (header->sh_flags & SHF_OS_NONCONFORMING) == 0)
    return elf_create_section_for_header(handle, header, name, index);
  _mox_diagnostic("%pB: unknown type [%#x] section `%s'", static_cast<void*>(handle), type, name);
  return false;
}

// Sections with contents or space of their own depend on no other header: making one needs none
// of the guards against loops, and once it is made, processing its header again has nothing to
// do. They are most headers of most files.
[[nodiscard]] constexpr bool depends_on_no_other_header(std::uint32_t type) {
  return type == SHT_PROGBITS || type == SHT_NOBITS;
}

[[nodiscard]] bool process_by_type(mox* handle, elf_section_header* header, const char* name, std::uint32_t index) {
  if (depends_on_no_other_header(header->sh_type)) return elf_create_section_for_header(handle, header, name, index);
  switch (header->sh_type) {
    // These types make no section but count as success.
    case SHT_NULL:
    case SHT_SHLIB:
      return true;
    case SHT_HASH:
    case SHT_NOTE:
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY:
    case SHT_GROUP:
    case SHT_ZOT_HASH:
    case SHT_ZOT_LIBLIST:
      return elf_create_section_for_header(handle, header, name, index);
    case SHT_DYNAMIC:
      return process_dynamic(handle, header, name, index);
    case SHT_SYMTAB:
      return process_symtab(handle, header, name, index);
    case SHT_DYNSYM:
      return process_dynsym(handle, header, name, index);
    case SHT_SYMTAB_SHNDX:
      return process_shndx(handle, index);
    case SHT_STRTAB:
      return process_strtab(handle, header, name, index);
    case SHT_REL:
    case SHT_RELA:
    case SHT_RELR:
      return process_relocs(handle, header, name, index);
    case SHT_ZOT_VERDEF:
    case SHT_ZOT_VERNEED:
    case SHT_ZOT_VERSYM:
      return process_versions(handle, header, name, index);
    default:
      return process_other(handle, header, name, index);
  }
}

// ---- Section creation ----

// The flags that follow from a header's WRITE, ALLOC and EXECINSTR bits and whether it has
// contents, by those four bits: every section of every file comes this way.
constexpr std::array<mox_section_flags, 16> basic_section_flags = [] {
  std::array<mox_section_flags, 16> table{};
  for (std::uint32_t key = 0; key < table.size(); ++key) {
    // The key uses the ELF flag values WRITE 1, ALLOC 2 and EXECINSTR 4, plus 8 for NOBITS.
    // Example: key 6 (ALLOC|EXECINSTR) gives contents, allocated, loaded, read-only and code. Key
    // 11 (WRITE|ALLOC|NOBITS) gives allocated only, which is neither loaded nor data.
    const bool nobits = (key & 8) != 0;
    mox_section_flags flags = nobits ? MOX_SEC_NO_FLAGS : MOX_SEC_HAS_CONTENTS;
    if ((key & SHF_ALLOC) != 0) {
      flags |= MOX_SEC_ALLOCATED;
      if (!nobits) flags |= MOX_SEC_LOADED;
    }
    if ((key & SHF_WRITE) == 0) flags |= MOX_SEC_READ_ONLY;
    if ((key & SHF_EXECINSTR) != 0)
      flags |= MOX_SEC_CODE;
    else if ((flags & MOX_SEC_LOADED) != 0)
      flags |= MOX_SEC_DATA;
    table[key] = flags;
  }
  return table;
}();

[[nodiscard]] mox_section_flags flags_from_header(const elf_section_header& header) {
  // The three flag bits sit below 8, so or-ing in the NOBITS bit keeps the key within the 16
  // entries.
  const std::uint32_t key = (header.sh_flags & (SHF_WRITE | SHF_ALLOC | SHF_EXECINSTR)) |
                            (header.sh_type == SHT_NOBITS ? 8U : 0U);
  mox_section_flags flags = basic_section_flags[key];
  if (header.sh_type == SHT_GROUP) flags |= MOX_SEC_GROUP;
  if ((header.sh_flags & SHF_MERGE) != 0) flags |= MOX_SEC_MERGE;
  if ((header.sh_flags & SHF_STRINGS) != 0) flags |= MOX_SEC_STRINGS;
  if ((header.sh_flags & SHF_TLS) != 0) flags |= MOX_SEC_THREAD_LOCAL;
  if ((header.sh_flags & SHF_EXCLUDE) != 0) flags |= MOX_SEC_EXCLUDE;
  return flags;
}

[[nodiscard]] mox_section_flags flags_from_name(const char* name, mox_section_flags flags) {
  // Names only add flags to unallocated sections whose names begin with a dot. Everything else
  // gets none from its name.
  if ((flags & MOX_SEC_ALLOCATED) != 0 || name[0] != '.') return MOX_SEC_NO_FLAGS;
  const std::string_view text(name);
  if (text.starts_with(".debug") || text.starts_with(".zot.debuglto_.debug_") ||
      text.starts_with(".zot.linkonce.wi.") || text.starts_with(".zdebug"))
    return MOX_SEC_DEBUGGING | MOX_SEC_OCTETS;
  if (text.starts_with(".zot.build.attributes") || text.starts_with(".note.zot")) return MOX_SEC_OCTETS;
  if (text.starts_with(".line") || text.starts_with(".stab") || text == ".gdb_index") return MOX_SEC_DEBUGGING;
  return MOX_SEC_NO_FLAGS;
}

void note_os_abi_flags(elf_file_data& data, const elf_section_header& header) {
  // Reads the OS/ABI byte of the identification. Each flag is noted only under the OS/ABI values
  // listed for it, and once set it stays set for the file.
  const std::uint8_t os_abi = data.header.e_ident[7];
  if ((os_abi == 3 || os_abi == 9) && (header.sh_flags & SHF_ZOT_RETAIN) != 0) data.uses_retain_flag = true;
  if ((os_abi == 0 || os_abi == 3 || os_abi == 9) && (header.sh_flags & SHF_ZOT_MBIND) != 0)
    data.uses_mbind_flag = true;
}

[[nodiscard]] bool segments_give_load_addresses(elf_file_data& data) {
  // Caches a three-state answer in the file data: 0 means not yet worked out, 1 means no, 2 means
  // yes. Example: two non-empty PT_LOAD segments that all have p_paddr 0 give 1, so
  // set_load_address leaves lma equal to vma.
  if (data.load_addresses_from_segments == 0) {
    bool all_paddr_zero = true;
    std::uint32_t loads = 0;
    for (std::uint32_t i = 0; i < data.header.e_phnum; ++i) {
      const elf_program_header& segment = data.program_headers[i];
      all_paddr_zero = all_paddr_zero && segment.p_paddr == 0;
      if (segment.p_type == PT_LOAD && segment.p_memsz != 0) ++loads;
    }
    // Without physical addresses, several loaded segments say nothing about load addresses.
    data.load_addresses_from_segments = all_paddr_zero && loads > 1 ? 1 : 2;
  }
  return data.load_addresses_from_segments == 2;
}

[[nodiscard]] bool segment_holds(const elf_program_header& segment, const elf_section_header& header) {
  const bool tls = (header.sh_flags & SHF_TLS) != 0;
  // TLS sections belong only to PT_TLS segments, and all others only to PT_LOAD segments.
  if (!(segment.p_type == PT_LOAD && !tls) && !(segment.p_type == PT_TLS && tls)) return false;
  // NOBITS sections take no file space, so only their addresses are checked. Each subtraction
  // follows its lower-bound test, so it cannot wrap.
  if (header.sh_type != SHT_NOBITS &&
      (header.sh_offset < segment.p_offset ||
       !range_fits(header.sh_offset - segment.p_offset, header.sh_size, segment.p_filesz)))
    return false;
  return header.sh_addr >= segment.p_vaddr &&
         range_fits(header.sh_addr - segment.p_vaddr, header.sh_size, segment.p_memsz);
}

void set_load_address(mox* handle, mox_section* section, const elf_section_header& header, unsigned octets) {
  elf_file_data& data = *elf_data(handle);
  if ((section->flags & MOX_SEC_ALLOCATED) == 0 || data.program_headers == nullptr) return;
  if (!segments_give_load_addresses(data)) return;
  for (std::uint32_t i = 0; i < data.header.e_phnum; ++i) {
    const elf_program_header& segment = data.program_headers[i];
    if (!segment_holds(segment, header)) continue;
    // Loaded sections are placed by file offset, others by address. Example: p_paddr 0x8000,
    // p_offset 0x1000 and sh_offset 0x1200 give lma 0x8200 when octets is 1. The first segment
    // that holds the section decides.
    const std::uint64_t delta =
        (section->flags & MOX_SEC_LOADED) != 0 ? header.sh_offset - segment.p_offset : header.sh_addr - segment.p_vaddr;
    section->lma = (segment.p_paddr + delta) / octets;
    return;
  }
}

// Note sections of objects may carry the build identifier.
[[nodiscard]] bool read_section_notes(mox* handle, mox_section* section, const elf_section_header& header) {
  if (header.sh_type != SHT_NOTE || header.sh_size == 0) return true;
  std::uint8_t* contents = nullptr;
  // A failed read fails section creation. Errors from walking the notes are ignored, and the
  // buffer is freed either way.
  if (!mox_section_read_full(handle, section, &contents)) return false;
  (void)elf_walk_notes(handle, contents, section->size, header.sh_offset, header.sh_addralign);
  mox_heap_free(contents);
  return true;
}

void set_geometry(mox* handle, mox_section* section, const elf_section_header& header) {
  // Relocatable files place their sections at 0, where the size of a byte makes no difference;
  // looking it up for each of tens of thousands of sections would.
  const bool scaled = header.sh_addr != 0 || elf_data(handle)->program_headers != nullptr;
  // The lower bound of 1 keeps the divisions below from dividing by zero.
  const unsigned octets = scaled ? std::max(1U, mox_section_octets_per_byte(handle, section)) : 1;
  section->vma = header.sh_addr / octets;
  section->lma = section->vma;
  section->size = header.sh_size;
  // Example: alignment 16 gives align_log2 4, and alignment 0 gives 0.
  section->align_log2 =
      header.sh_addralign == 0 ? 0 : static_cast<std::uint32_t>(std::countr_zero(header.sh_addralign));
  set_load_address(handle, section, header, octets);
}

[[nodiscard]] mox_section_flags section_flags_for(const elf_section_header& header, const char* name,
                                                  const elf_section_info& info) {
  mox_section_flags flags = flags_from_header(header);
  flags |= flags_from_name(name, flags);
  // A link-once name marks the section only if it belongs to no group.
  if (has_prefix(name, ".zot.linkonce") && info.group_section == nullptr)
    flags |= MOX_SEC_LINK_ONCE;
  return flags;
}

// ---- Special sections ----

[[nodiscard]] bool special_entry_matches(const elf_special_section& entry, const char* name, bool uses_rela) {
  // suffix_length 0 means the name must equal the prefix. -2 allows the prefix alone or followed
  // by a dot. -1 allows anything after it, except that a REL entry matched against a RELA-using
  // section needs the prefix alone or a dot. A positive length compares the end of the name with
  // the text stored after the prefix in the same string.
  if (std::strncmp(name, entry.prefix, entry.prefix_length) != 0) return false;
  const char* rest = name + entry.prefix_length;
  if (entry.suffix_length == 0) return *rest == '\0';
  if (entry.suffix_length == -2) return *rest == '\0' || *rest == '.';
  if (entry.suffix_length == -1) {
    if (entry.type == SHT_REL && uses_rela) return *rest == '\0' || *rest == '.';
    return true;
  }
  const std::size_t suffix_length = static_cast<std::size_t>(entry.suffix_length);
  const std::size_t rest_length = std::strlen(rest);
  return rest_length >= suffix_length &&
         std::strcmp(rest + rest_length - suffix_length, entry.prefix + entry.prefix_length) == 0;
}

[[nodiscard]] const elf_special_section* find_special_section(const mox* handle, const mox_section* section) {
  const elf_special_section* table = elf_params(handle)->special_sections;
  if (table == nullptr || section->name == nullptr) return nullptr;
  // The table ends at an entry whose prefix is null. The first matching entry wins.
  for (; table->prefix != nullptr; ++table)
    if (special_entry_matches(*table, section->name, section->uses_rela != 0)) return table;
  return nullptr;
}

// Whether processing the header again could only return true: its section, which depends on no
// other header, was made, or it is the symbol table already taken. Relocation headers ask for
// their symbol table and their target section every time, and with many sections these repeat
// visits would otherwise look the names up again.
[[nodiscard]] bool processed_already(const elf_file_data& data, const elf_section_header& header, std::uint32_t index) {
  // Only these cases can skip the mark and name lookup. Every other type goes through its handler
  // again, and the handler decides whether anything is left to do.
  if (depends_on_no_other_header(header.sh_type)) return header.section != nullptr;
  return header.sh_type == SHT_SYMTAB && data.symtab_index == index;
}

// Kept out of line so that the frequent repeat visits, which return before getting here, do not
// pay for the register saves and the frame that processing a header needs.
[[gnu::noinline]] bool process_unmarked_header(mox* handle, elf_file_data& data, elf_section_header* header,
                                               std::uint32_t index) {
  // The mark is set before the name lookup, so any chain of headers that comes back to this index
  // during processing is caught as a loop.
  const processing_mark mark(data, index);
  const char* name = elf_section_header_name(handle, *header);
  if (name == nullptr) return false;
  return process_by_type(handle, header, name, index);
}

// Every section made from a header gets its ELF record and its section symbol at once, as the
// ELF vectors' section_created hook would make them, so they share one block: for a file of
// many small sections this is a large part of making each one.
struct info_and_symbol {
  elf_section_info info;
  mox_symbol symbol;
};

[[nodiscard]] mox_section* make_section(mox* handle, const char* name) {
  // The record and the symbol come from one pool block. uses_rela starts from the target default,
  // which a later RELA table can change.
  auto* both = pool_new<info_and_symbol>(handle);
  if (both == nullptr) return nullptr;
  both->symbol.owner = handle;
  mox_section* section = _mox_section_create_with_parts(handle, name, MOX_SEC_NO_FLAGS, {&both->info, &both->symbol});
  if (section != nullptr) section->uses_rela = elf_params(handle)->uses_rela_by_default ? 1 : 0;
  return section;
}

}  // namespace

bool elf_process_section_header(mox* handle, std::uint32_t index) {
  elf_file_data& data = *elf_data(handle);
  // An index past the table fails without a warning. A header already in progress, or a chain 64
  // levels deep, is reported as a loop and fails.
  if (index >= data.section_count) return false;
  if (data.in_progress[index] != 0 || data.process_depth >= max_dependency_depth) {
    warn_loop(handle);
    return false;
  }
  elf_section_header* header = data.sections[index];
  // These checks come after the loop check, so even a finished header reached again through a loop
  // is still reported.
  if (processed_already(data, *header, index)) return true;
  return process_unmarked_header(handle, data, header, index);
}

bool elf_process_headers_in_order(mox* handle) {
  elf_file_data& data = *elf_data(handle);
  // Header 0 is skipped. Headers that depend on nothing are made here directly without marks, and
  // all others go through the full path, which may process their dependencies first.
  for (std::uint32_t i = 1; i < data.section_count; ++i) {
    elf_section_header* header = data.sections[i];
    if (depends_on_no_other_header(header->sh_type) && data.in_progress[i] == 0) {
      if (header->section != nullptr) continue;
      const char* name = elf_section_header_name(handle, *header);
      if (name == nullptr || !elf_create_section_for_header(handle, header, name, i)) return false;
      continue;
    }
    if (!elf_process_section_header(handle, i)) return false;
  }
  return true;
}

bool elf_create_section_for_header(mox* handle, elf_section_header* header, const char* name, std::uint32_t index) {
  // Making a section is idempotent per header. header->section is set right after making it, so
  // recursive calls during the later steps return at once. It stays set even if a later step
  // fails.
  if (header->section != nullptr) return true;
  elf_file_data& data = *elf_data(handle);
  mox_section* section = make_section(handle, name);
  if (section == nullptr) return false;
  header->section = section;
  elf_section_info& info = *elf_section_data(section);
  info.this_hdr = header;
  info.this_idx = index;
  section->format_index = static_cast<std::int32_t>(index);
  section->file_pos = static_cast<mox_file_ptr>(header->sh_offset);
  note_os_abi_flags(data, *header);
  section->flags = section_flags_for(*header, name, info);
  // Entry size is only kept for merge or string sections.
  if ((header->sh_flags & (SHF_MERGE | SHF_STRINGS)) != 0)
    section->entry_size = static_cast<std::uint32_t>(header->sh_entsize);
  set_geometry(handle, section, *header);
  const elf_target_params& params = *elf_params(handle);
  // The target's flag hook may reject the header and fail creation. Note reading and the
  // compression check happen only after it agrees.
  if (params.section_flags != nullptr && !params.section_flags(handle, header)) return false;
  if (!read_section_notes(handle, section, *header)) return false;
  // The compression check runs only when every bit of elf_compressible is set, and its result
  // becomes the result of creation.
  if ((section->flags & elf_compressible) == elf_compressible) return elf_check_section_compression(handle, section);
  return true;
}

const char* elf_section_header_name(mox* handle, const elf_section_header& header) {
  // A zero name offset gives the empty string without touching any table.
  if (header.sh_name == 0) return "";
  const std::uint32_t names = elf_data(handle)->header.e_shstrndx;
  // Every header asks, so the common answer from a table already read comes first.
  if (const char* name = string_in_loaded_table(elf_header_at(handle, names), header.sh_name)) return name;
  return elf_lookup_string(handle, names, header.sh_name);
}

std::uint8_t* elf_load_string_table(mox* handle, std::uint32_t index) {
  elf_section_header* header = elf_header_at(handle, index);
  if (header == nullptr) return nullptr;
  // Returns loaded contents unchanged on later calls. Contents come from the pool, not the heap,
  // so callers do not free them.
  if (header->contents != nullptr) return header->contents;
  const std::uint64_t size = header->sh_size;
  std::uint8_t* bytes = nullptr;
  if (size != 0 && mox_seek(handle, static_cast<std::int64_t>(header->sh_offset), MOX_SEEK_SET) == 0)
    bytes = static_cast<std::uint8_t*>(_mox_read_into_pool(handle, size, size));
  if (bytes == nullptr) {
    header->sh_size = 0;  // so that later lookups fail at once
    return nullptr;
  }
  // A table whose last byte is not zero is reported and then forced to end with one, so each
  // string in it ends within the table.
  if (bytes[size - 1] != 0) {
    _mox_diagnostic("%pB: string table [%u] is corrupt", static_cast<void*>(handle), index);
    bytes[size - 1] = 0;
  }
  header->contents = bytes;
  return bytes;
}

const char* elf_lookup_string(mox* handle, std::uint32_t index, std::uint32_t offset) {
  elf_section_header* header = elf_header_at(handle, index);
  if (header == nullptr) return nullptr;
  if (header->contents != nullptr) {
    // A loaded table that is empty or unterminated gives no strings. This includes a table whose
    // earlier load failed and left sh_size 0.
    if (header->sh_size == 0 || header->contents[header->sh_size - 1] != 0) return nullptr;
  } else {
    // Tables not yet loaded must be string tables or of OS-range or higher types. Loading anything
    // else is refused with a warning.
    if (header->sh_type != SHT_STRTAB && header->sh_type < SHT_LOOS) {
      _mox_diagnostic("%pB: attempt to load strings from a non-string section (number %d)", static_cast<void*>(handle),
                      static_cast<int>(index));
      return nullptr;
    }
    if (elf_load_string_table(handle, index) == nullptr) return nullptr;
  }
  if (offset < header->sh_size) return reinterpret_cast<const char*>(header->contents) + offset;
  const std::uint32_t names = elf_data(handle)->header.e_shstrndx;
  const char* table_name = "";
  // When the section header string table fails to name itself, its name is given directly instead
  // of looked up again. Otherwise the table's own name is looked up, and a failure there leaves it
  // empty.
  if (index == names && offset == header->sh_name) {
    table_name = ".shstrtab";
  } else if (header->sh_name != 0) {
    const char* own = elf_lookup_string(handle, names, header->sh_name);
    if (own != nullptr) table_name = own;
  }
  _mox_diagnostic("%pB: invalid string offset %u >= %llu for section `%s'", static_cast<void*>(handle), offset,
                  static_cast<unsigned long long>(header->sh_size), table_name);
  return nullptr;
}

bool elf_section_created(mox* handle, mox_section* section) {
  // Sections not made by make_section may have no ELF record yet, so one is allocated here.
  if (section->format_data == nullptr) {
    auto* info = pool_new<elf_section_info>(handle);
    if (info == nullptr) return false;
    section->format_data = info;
  }
  // uses_rela is reset before the special-section lookup, because matching REL entries depends on
  // it.
  section->uses_rela = elf_params(handle)->uses_rela_by_default ? 1 : 0;
  elf_section_info& info = *elf_section_data(section);
  // A section already tied to a file header keeps it and skips the special-section defaults.
  if (info.this_hdr != nullptr) return generic_section_created(handle, section);
  info.this_hdr = pool_new<elf_section_header>(handle);
  if (info.this_hdr == nullptr) return false;
  // New sections start with a blank header whose type and flags come from the first
  // special-section entry matching their name, if any.
  if (const elf_special_section* special = find_special_section(handle, section)) {
    info.this_hdr->sh_type = special->type;
    info.this_hdr->sh_flags = special->flags;
  }
  return generic_section_created(handle, section);
}

}  // namespace libmox
