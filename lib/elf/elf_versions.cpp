// Symbol-version tables: the versions a file defines and the versions it needs from others,
// by which the version index of each dynamic symbol is named.
#include <cstring>

#include "lib/core/bytes.h"
#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "lib/core/helpers.h"
#include "lib/elf/elf_internal.h"

namespace libmox {
namespace {

// Record sizes of the definition, definition-aux, need and need-aux entries. They are used to
// check that each record fits before it is read.
constexpr std::uint64_t verdef_size = 20;
constexpr std::uint64_t verdaux_size = 8;
constexpr std::uint64_t verneed_size = 16;
constexpr std::uint64_t vernaux_size = 16;

// The bytes of one table and where its names live.
struct version_area {
  const std::uint8_t* bytes;
  std::uint64_t size;
  std::uint64_t entries;       // from sh_info, or every entry the chain reaches
  std::uint32_t string_index;  // section holding the names, for tables read from sections
  const char* strings;         // names of rebuilt tables
  std::uint64_t strings_size;
};

// For rebuilt tables, the offset indexes `strings` directly, and an offset past the end gives
// null. For section tables, offset 0 gives "" and any other offset goes to elf_lookup_string on
// string_index. Callers treat null as an invalid entry.
[[nodiscard]] const char* version_string(mox* handle, const version_area& area, std::uint64_t offset) {
  if (area.strings != nullptr) return offset < area.strings_size ? area.strings + offset : nullptr;
  if (offset == 0) return "";
  return elf_lookup_string(handle, area.string_index, static_cast<std::uint32_t>(offset));
}

enum class version_table : std::uint8_t { definitions, needs };

// This always returns false, so callers can write `return invalid(...)`. It reports the table's
// message and sets MOX_ERR_BAD_VALUE.
[[nodiscard]] bool invalid(mox* handle, version_table table) {
  if (table == version_table::definitions)
    _mox_diagnostic("%pB: .zot.version_d invalid entry", static_cast<void*>(handle));
  else
    _mox_diagnostic("%pB: .zot.version_r invalid entry", static_cast<void*>(handle));
  mox_set_error(MOX_ERR_BAD_VALUE);
  return false;
}

// Walks the chain of entries; each step must stay inside the table and move forward.
[[nodiscard]] std::uint64_t chain_length(const mox_target& target, const version_area& area, std::uint64_t record,
                                         std::uint64_t next_field) {
  // The walk stops when a next offset is 0, when a record no longer fits, or when count reaches
  // the number of records the table could hold. A 60-byte table of 20-byte records yields at most
  // 3.
  std::uint64_t count = 0, at = 0;
  while (range_fits(at, record, area.size) && count < area.size / record) {
    ++count;
    const std::uint64_t next = target.header_get32(area.bytes + at + next_field);
    if (next == 0) break;
    at += next;
  }
  return count;
}

[[nodiscard]] bool read_definitions(mox* handle, const version_area& area, elf_version_tables& tables) {
  const mox_target& target = *handle->target;
  constexpr version_table message = version_table::definitions;
  // A count from sh_info larger than the number of records that fit is refused before anything is
  // allocated.
  if (area.entries > area.size / verdef_size) return invalid(handle, message);
  tables.definitions = pool_new_array<elf_version_definition>(handle, area.entries);
  // With zero entries the array may be null, and that is not a failure.
  if (tables.definitions == nullptr && area.entries != 0) return false;
  std::uint64_t at = 0;
  for (std::uint64_t i = 0; i < area.entries; ++i) {
    if (!range_fits(at, verdef_size, area.size)) return invalid(handle, message);
    const std::uint8_t* p = area.bytes + at;
    // vd_aux is relative to the start of this record. The first 4 bytes of the aux record hold the
    // name offset.
    const std::uint64_t aux = at + target.header_get32(p + 12);
    // vd_version must be 1 and vd_cnt nonzero. The aux record must also fit before its name is
    // read.
    if (target.header_get16(p) != 1 || target.header_get16(p + 6) == 0 || !range_fits(aux, verdaux_size, area.size))
      return invalid(handle, message);
    elf_version_definition& out = tables.definitions[i];
    out.flags = static_cast<std::uint16_t>(target.header_get16(p + 2));
    out.index = static_cast<std::uint16_t>(target.header_get16(p + 4));
    out.name = version_string(handle, area, target.header_get32(area.bytes + aux));
    if (out.name == nullptr) return invalid(handle, message);
    // The count rises only after an entry is fully read. A next offset of 0 ends the chain early
    // and can leave fewer entries than sh_info said.
    tables.definition_count = static_cast<std::uint32_t>(i + 1);
    const std::uint64_t next = target.header_get32(p + 16);
    if (next == 0) break;
    at += next;
  }
  return true;
}

// This reads the vn_cnt aux records of the need at `at`, appending each at need_count. Each record
// shares the same file-name pointer.
[[nodiscard]] bool read_need_entries(mox* handle, const version_area& area, std::uint64_t at, const char* file,
                                     elf_version_tables& tables) {
  const mox_target& target = *handle->target;
  constexpr version_table message = version_table::needs;
  const std::uint8_t* need = area.bytes + at;
  const std::uint64_t count = target.header_get16(need + 2);
  std::uint64_t aux = at + target.header_get32(need + 8);
  for (std::uint64_t j = 0; j < count; ++j) {
    // need_count stays below size/16 while the array has size/16 + 1 slots, so writes stay inside
    // the array.
    if (!range_fits(aux, vernaux_size, area.size) || tables.need_count >= area.size / vernaux_size)
      return invalid(handle, message);
    const std::uint8_t* p = area.bytes + aux;
    elf_version_need& out = tables.needs[tables.need_count];
    out.flags = static_cast<std::uint16_t>(target.header_get16(p + 4));
    out.index = static_cast<std::uint16_t>(target.header_get16(p + 6));
    out.name = version_string(handle, area, target.header_get32(p + 8));
    out.file = file;
    if (out.name == nullptr) return invalid(handle, message);
    ++tables.need_count;
    const std::uint64_t next = target.header_get32(p + 12);
    if (next == 0) break;
    aux += next;
  }
  return true;
}

[[nodiscard]] bool read_needs(mox* handle, const version_area& area, elf_version_tables& tables) {
  const mox_target& target = *handle->target;
  constexpr version_table message = version_table::needs;
  if (area.entries > area.size / verneed_size) return invalid(handle, message);
  // Every needed version takes a 16-byte record of its own, which bounds how many there can be.
  tables.needs = pool_new_array<elf_version_need>(handle, area.size / vernaux_size + 1);
  if (tables.needs == nullptr) return false;
  std::uint64_t at = 0;
  for (std::uint64_t i = 0; i < area.entries; ++i) {
    if (!range_fits(at, verneed_size, area.size)) return invalid(handle, message);
    const std::uint8_t* p = area.bytes + at;
    if (target.header_get16(p) != 1) return invalid(handle, message);
    // vn_file, the name of the file that supplies these versions.
    const char* file = version_string(handle, area, target.header_get32(p + 4));
    if (file == nullptr) return invalid(handle, message);
    if (!read_need_entries(handle, area, at, file, tables)) return false;
    const std::uint64_t next = target.header_get32(p + 12);
    if (next == 0) break;
    at += next;
  }
  return true;
}

// An empty section counts as no table and succeeds. The whole section is read into a heap buffer
// and freed whether or not parsing succeeds. The parsed entries keep only name pointers from
// version_string and never point into this buffer.
[[nodiscard]] bool load_section_table(mox* handle, const elf_section_header& header, bool definitions,
                                      elf_version_tables& tables) {
  if (header.sh_size == 0) return true;
  if (mox_seek(handle, static_cast<std::int64_t>(header.sh_offset), MOX_SEEK_SET) != 0) return false;
  auto* bytes = static_cast<std::uint8_t*>(_mox_read_new_buffer(handle, header.sh_size, header.sh_size));
  if (bytes == nullptr) return false;
  // sh_info gives the number of entries, and sh_link gives the section that holds the names.
  const version_area area{bytes, header.sh_size, header.sh_info, header.sh_link, nullptr, 0};
  const bool ok = definitions ? read_definitions(handle, area, tables) : read_needs(handle, area, tables);
  mox_heap_free(bytes);
  return ok;
}

// Rebuilt tables have no sh_info, so chain_length counts entries by following next offsets, which
// sit at byte 16 in a definition and 12 in a need.
[[nodiscard]] bool load_rebuilt_tables(mox* handle, const elf_rebuilt_dynamic& rebuilt, elf_version_tables& tables) {
  const mox_target& target = *handle->target;
  if (rebuilt.verdef != nullptr) {
    version_area area{rebuilt.verdef, rebuilt.verdef_count * verdef_size, 0, 0, rebuilt.strings, rebuilt.strings_size};
    area.entries = chain_length(target, area, verdef_size, 16);
    if (!read_definitions(handle, area, tables)) return false;
  }
  if (rebuilt.verneed != nullptr) {
    version_area area{rebuilt.verneed,     rebuilt.verneed_count * verneed_size, 0, 0, rebuilt.strings,
                      rebuilt.strings_size};
    area.entries = chain_length(target, area, verneed_size, 12);
    if (!read_needs(handle, area, tables)) return false;
  }
  return true;
}

}  // namespace

// Tables are cached in data.versions after the first success. After a failure nothing is stored,
// so the next call tries again. Rebuilt tables, when present, take the place of the section
// tables, and an index of 0 means the file has no such section.
bool elf_load_version_tables(mox* handle) {
  elf_file_data& data = *elf_data(handle);
  if (data.versions != nullptr) return true;
  auto* tables = pool_new<elf_version_tables>(handle);
  if (tables == nullptr) return false;
  bool ok = true;
  if (data.rebuilt != nullptr) {
    ok = load_rebuilt_tables(handle, *data.rebuilt, *tables);
  } else {
    if (data.verdef_index != 0) ok = load_section_table(handle, data.verdef_header, true, *tables);
    if (ok && data.verneed_index != 0) ok = load_section_table(handle, data.verneed_header, false, *tables);
  }
  if (ok) data.versions = tables;
  return ok;
}

// Bit 15 marks the symbol hidden, and the low 15 bits are the index. For example, 0x8002 is hidden
// with index 2. Definitions are searched before needs, and the result is null when tables are not
// loaded or nothing matches.
const char* elf_symbol_version_name(mox* handle, std::uint16_t version, bool* hidden) {
  if (hidden != nullptr) *hidden = (version & 0x8000) != 0;
  const unsigned index = version & 0x7FFF;
  if (index <= 1) return "";  // local, or the file's base version
  const elf_version_tables* tables = elf_data(handle)->versions;
  if (tables == nullptr) return nullptr;
  for (std::uint32_t i = 0; i < tables->definition_count; ++i)
    if (tables->definitions[i].index == index) return tables->definitions[i].name;
  for (std::uint32_t i = 0; i < tables->need_count; ++i)
    if (tables->needs[i].index == index) return tables->needs[i].name;
  return nullptr;
}

}  // namespace libmox
