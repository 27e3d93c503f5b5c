// ELF symbol tables to symbols, and dynamic symbols recovered from the dynamic segment.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "lib/core/bytes.h"
#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "lib/elf/elf_internal.h"

namespace libmox {
namespace {

// Beyond this many symbols the pointer table alone would not fit in memory.
constexpr std::uint64_t max_symbol_count = 0x0FFFFFFF;

constexpr std::uint32_t DT_NULL = 0;
constexpr std::uint32_t DT_HASH = 4;
constexpr std::uint32_t DT_STRTAB = 5;
constexpr std::uint32_t DT_SYMTAB = 6;
constexpr std::uint32_t DT_STRSZ = 10;
constexpr std::uint32_t DT_SYMENT = 11;
constexpr std::uint32_t DT_VERSYM = 0x6ffffff0;
constexpr std::uint32_t DT_VERDEF = 0x6ffffffc;
constexpr std::uint32_t DT_VERNEED = 0x6ffffffe;

// Sets the error and returns -1, the failure value of the functions below that return counts.
[[nodiscard]] std::int64_t fail(mox_error code) {
  mox_set_error(code);
  return -1;
}

// Seeks to an area of the file, refusing areas a file of known size cannot hold.
[[nodiscard]] bool seek_to_area(mox* handle, std::uint64_t position, std::uint64_t size) {
  // A limit of 0 means the file size is unknown, and then every area is passed on to the seek.
  const std::uint64_t file_size = mox_file_size_limit(handle);
  if (file_size != 0 && !range_fits(position, size, file_size)) {
    mox_set_error(MOX_ERR_FILE_TRUNCATED);
    return false;
  }
  return mox_seek(handle, static_cast<std::int64_t>(position), MOX_SEEK_SET) == 0;
}

[[nodiscard]] bool read_area(mox* handle, std::uint64_t position, std::uint64_t size, void* buffer) {
  // A short read counts as failure, as does a failed seek or range check.
  return seek_to_area(handle, position, size) && mox_read(buffer, size, handle) == static_cast<std::int64_t>(size);
}

// The same into a new heap block; null on failure.
[[nodiscard]] std::uint8_t* read_area_to_heap(mox* handle, std::uint64_t position, std::uint64_t size) {
  if (!seek_to_area(handle, position, size)) return nullptr;
  // The caller owns the block and frees it with mox_heap_free, as heap_block does.
  return static_cast<std::uint8_t*>(_mox_read_new_buffer(handle, size, size));
}

// Pool memory; none of the callers here frees it, and they store it in the rebuilt record.
[[nodiscard]] std::uint8_t* read_area_to_pool(mox* handle, std::uint64_t position, std::uint64_t size) {
  if (!seek_to_area(handle, position, size)) return nullptr;
  return static_cast<std::uint8_t*>(_mox_read_into_pool(handle, size, size));
}

// The extended index table that belongs to this symbol table, if any.
[[nodiscard]] const elf_section_header* extended_index_table(const mox* handle, const elf_section_header* symtab) {
  // Looks first for an SHT_SYMTAB_SHNDX table whose sh_link names this symbol table's header.
  // Failing that, the main symbol table takes the first table on the list even if none links to
  // it.
  const elf_file_data& data = *elf_data(handle);
  for (const elf_shndx_entry* entry = data.shndx_list; entry != nullptr; entry = entry->next)
    if (entry->header.sh_link < data.section_count && data.sections[entry->header.sh_link] == symtab)
      return &entry->header;
  if (symtab == &data.symtab_header && data.shndx_list != nullptr) return &data.shndx_list->header;
  return nullptr;
}

// Copies from the rebuilt dynamic symbols. The window must end exactly at the table's end, first +
// count == symbol_count, so any other window is an invalid operation. A null `symbols` gets a new
// heap array; the result is null if that allocation fails.
[[nodiscard]] elf_symbol* rebuilt_symbols(const elf_rebuilt_dynamic& rebuilt, std::uint64_t count, std::uint64_t first,
                                          elf_symbol* symbols) {
  if (!range_fits(first, count, rebuilt.symbol_count) || first + count != rebuilt.symbol_count) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return nullptr;
  }
  if (symbols == nullptr) symbols = static_cast<elf_symbol*>(mox_heap_alloc(count * sizeof(elf_symbol)));
  if (symbols != nullptr) std::memcpy(symbols, rebuilt.symbols + first, count * sizeof(elf_symbol));
  return symbols;
}

// Decodes the raw symbols; false when one needs an extended index the file does not have.
[[nodiscard]] bool decode_symbols(mox* handle, const std::uint8_t* raw, const std::uint8_t* shndx, std::uint64_t count,
                                  std::uint64_t first, elf_symbol* out) {
  const mox_target& target = *handle->target;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Each raw symbol is 16 bytes, so symbol i of the window starts at i * 16.
    elf_decode_symbol(std::span<const std::uint8_t, ELF32_SYMBOL_SIZE>(raw + i * ELF32_SYMBOL_SIZE, ELF32_SYMBOL_SIZE),
                      target, out[i]);
    // Only symbols marked SHN_XINDEX read the extended table, whose 4-byte entries match the
    // window's symbols one for one.
    if (out[i].st_shndx != SHN_XINDEX) continue;
    if (shndx == nullptr) {
      // The diagnostic numbers the symbol from the start of the whole table, first + i, not from
      // the window.
      _mox_diagnostic("%pB symbol number %lu references nonexistent SHT_SYMTAB_SHNDX section",
                      static_cast<void*>(handle), static_cast<unsigned long>(first + i));
      return false;
    }
    out[i].st_shndx = static_cast<std::uint32_t>(target.header_get32(shndx + i * 4));
  }
  return true;
}

// Owns the temporary buffers of one symbol read.
struct heap_block {
  std::uint8_t* bytes = nullptr;
  bool owned = false;
  heap_block() = default;
  heap_block(const heap_block&) = delete;
  heap_block& operator=(const heap_block&) = delete;
  ~heap_block() {
    if (owned) mox_heap_free(bytes);
  }
};

// Reads into the caller's buffer when one is given, otherwise into a new heap block that `block`
// owns. With a given buffer, block.bytes is set even when the read fails.
[[nodiscard]] bool read_raw(mox* handle, std::uint64_t position, std::uint64_t size, std::uint8_t* given,
                            heap_block& block) {
  if (given != nullptr) {
    block.bytes = given;
    return read_area(handle, position, size, given);
  }
  block.bytes = read_area_to_heap(handle, position, size);
  block.owned = block.bytes != nullptr;
  return block.owned;
}

[[nodiscard]] elf_symbol* read_file_symbols(mox* handle, const elf_section_header* symtab, std::uint64_t count,
                                            std::uint64_t first, elf_symbol* symbols, std::uint8_t* raw,
                                            std::uint8_t* shndx) {
  // The limit keeps first * 16 and count * 16 from overflowing. The range check also keeps
  // sh_offset + first * 16 within that bound before it is used as a position.
  constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / ELF32_SYMBOL_SIZE;
  if (count > limit || first > limit ||
      !range_fits(first * ELF32_SYMBOL_SIZE, symtab->sh_offset, limit * ELF32_SYMBOL_SIZE)) {
    mox_set_error(MOX_ERR_FILE_TOO_BIG);
    return nullptr;
  }
  heap_block raw_block;
  // The window starts first entries, first * 16 bytes, into the table.
  if (!read_raw(handle, symtab->sh_offset + first * ELF32_SYMBOL_SIZE, count * ELF32_SYMBOL_SIZE, raw, raw_block))
    return nullptr;
  heap_block index_block;
  const elf_section_header* extended = extended_index_table(handle, symtab);
  // Extended entries are 4 bytes, so the window starts first * 4 bytes in. An empty extended table
  // counts as absent: index_block stays null, and any SHN_XINDEX symbol then fails decoding.
  if (extended != nullptr && extended->sh_size != 0 &&
      !read_raw(handle, extended->sh_offset + first * 4, count * 4, shndx, index_block))
    return nullptr;
  // Only an array allocated here is freed when decoding fails; a caller's array is left to the
  // caller.
  const bool allocated = symbols == nullptr;
  if (allocated) symbols = static_cast<elf_symbol*>(mox_heap_alloc(count * sizeof(elf_symbol)));
  if (symbols == nullptr) return nullptr;
  if (decode_symbols(handle, raw_block.bytes, index_block.bytes, count, first, symbols)) return symbols;
  if (allocated) mox_heap_free(symbols);
  return nullptr;
}

// ---- Symbols to mox symbols ----

struct symbol_source {
  const elf_section_header* symtab;
  const elf_rebuilt_dynamic* rebuilt;
  const std::uint8_t* versions;  // 16-bit entries, none without a usable version table
  bool dynamic;
};

// Rebuilt names are offsets into the rebuilt strings, each checked against strsz when decoded.
// Other names come from the string table named by the symbol table's sh_link. A nameless type 3
// symbol takes its section's name from the section name table. A failed lookup gives "", so the
// result is never null.
[[nodiscard]] const char* symbol_name(mox* handle, const symbol_source& source, const elf_symbol& symbol) {
  if (source.rebuilt != nullptr) return source.rebuilt->strings + symbol.st_name;
  const char* name = nullptr;
  if (symbol.st_name != 0) {
    name = elf_lookup_string(handle, source.symtab->sh_link, symbol.st_name);
  } else if ((symbol.st_info & 0xF) == 3) {
    const elf_section_header* header = elf_header_at(handle, symbol.st_shndx);
    if (header != nullptr && header->sh_name != 0)
      name = elf_lookup_string(handle, elf_data(handle)->header.e_shstrndx, header->sh_name);
  }
  return name == nullptr ? "" : name;
}

[[nodiscard]] mox_section* find_or_create(mox* handle, const char* name, mox_section_flags flags) {
  mox_section* section = mox_section_by_name(handle, name);
  return section != nullptr ? section : mox_section_create(handle, name, flags);
}

// Rebuilt dynamic symbols have no section headers to point at, so their section is chosen by
// symbol type. Type 1 goes to .data, 2 and 10 to .text, 6 to .tdata, 5 to common, and any other
// type to absolute. A named section is created with these flags the first time it is needed.
[[nodiscard]] mox_section* rebuilt_symbol_section(mox* handle, const elf_symbol& symbol) {
  switch (symbol.st_info & 0xF) {
    case 1:
      return find_or_create(handle, ".data", MOX_SEC_ALLOCATED | MOX_SEC_LOADED | MOX_SEC_DATA);
    case 2:
    case 10:
      return find_or_create(handle, ".text", MOX_SEC_ALLOCATED | MOX_SEC_LOADED | MOX_SEC_CODE);
    case 6:
      return find_or_create(handle, ".tdata", MOX_SEC_ALLOCATED | MOX_SEC_LOADED | MOX_SEC_DATA | MOX_SEC_THREAD_LOCAL);
    case 5:
      return &mox_com_section;
    default:
      return &mox_abs_section;
  }
}

// Reserved indices are settled first. Plugin handles get a real COMMON section instead of the
// shared common section. A header with no section, such as a bookkeeping table, or an index with
// no header, makes the symbol absolute.
[[nodiscard]] mox_section* symbol_section(mox* handle, const symbol_source& source, const elf_symbol& symbol) {
  if (symbol.st_shndx == SHN_UNDEF) return &mox_und_section;
  if (symbol.st_shndx == SHN_ABS) return &mox_abs_section;
  if (symbol.st_shndx == SHN_COMMON) {
    if ((handle->flags & MOX_PLUGIN) == 0) return &mox_com_section;
    return find_or_create(handle, "COMMON", MOX_SEC_ALLOCATED | MOX_SEC_COMMON | MOX_SEC_EXCLUDE);
  }
  if (source.rebuilt != nullptr) return rebuilt_symbol_section(handle, symbol);
  const elf_section_header* header = elf_header_at(handle, symbol.st_shndx);
  return header != nullptr && header->section != nullptr ? header->section : &mox_abs_section;
}

// The binding is the top four bits of st_info. A global symbol that is undefined or common gets no
// binding flag, since its section already says what it is.
[[nodiscard]] mox_symbol_flags binding_flags(const elf_symbol& symbol) {
  switch (symbol.st_info >> 4) {
    case 0:
      return MOX_SYM_LOCAL;
    case 1:
      return symbol.st_shndx != SHN_UNDEF && symbol.st_shndx != SHN_COMMON ? MOX_SYM_GLOBAL : MOX_SYM_NO_FLAGS;
    case 2:
      return MOX_SYM_WEAK;
    case 10:
      return MOX_SYM_UNIQUE;
    default:
      return MOX_SYM_NO_FLAGS;
  }
}

// The type is the low four bits of st_info; section symbols count as debugging and used, file
// symbols as debugging.
[[nodiscard]] mox_symbol_flags type_flags(const elf_symbol& symbol) {
  switch (symbol.st_info & 0xF) {
    case 1:
      return MOX_SYM_OBJECT;
    case 2:
      return MOX_SYM_FUNCTION;
    case 3:
      return MOX_SYM_SECTION | MOX_SYM_DEBUGGING | MOX_SYM_SECTION_USED;
    case 4:
      return MOX_SYM_FILE | MOX_SYM_DEBUGGING;
    case 5:
      return MOX_SYM_ELF_COMMON | MOX_SYM_OBJECT;
    case 6:
      return MOX_SYM_THREAD_LOCAL;
    case 8:
      return MOX_SYM_RELC;
    case 9:
      return MOX_SYM_SRELC;
    case 10:
      return MOX_SYM_INDIRECT_FUNCTION;
    default:
      return MOX_SYM_NO_FLAGS;
  }
}

[[nodiscard]] bool fill_symbol(mox* handle, const symbol_source& source, const elf_symbol& symbol, std::uint64_t index,
                               elf_mox_symbol& out) {
  // The ELF fields are kept next to the mox symbol, which elf_symbol_size later reads through a
  // cast.
  out.elf = symbol;
  out.symbol.owner = handle;
  out.symbol.name = symbol_name(handle, source, symbol);
  out.symbol.section = symbol_section(handle, source, symbol);
  // Null only when creating a section the symbol needs fails.
  if (out.symbol.section == nullptr) return false;
  // A common symbol's value is its size; any other symbol's value is st_value.
  out.symbol.value = symbol.st_shndx == SHN_COMMON ? symbol.st_size : symbol.st_value;
  // In executables and dynamic objects the value becomes an offset from the section's vma. For
  // example, st_value 0x800104 in .data at 0x800100 gives 4.
  if ((handle->flags & (MOX_EXECUTABLE | MOX_DYNAMIC)) != 0) out.symbol.value -= out.symbol.section->vma;
  out.symbol.flags = binding_flags(symbol) | type_flags(symbol);
  if (source.dynamic) out.symbol.flags |= MOX_SYM_DYNAMIC;
  // Rebuilt versions take priority. Otherwise the versym section supplies one 2-byte entry per
  // symbol, indexed by the symbol's number in the whole table.
  if (source.rebuilt != nullptr && source.rebuilt->versions != nullptr)
    out.version = source.rebuilt->versions[index];
  else if (source.versions != nullptr)
    out.version = static_cast<std::uint16_t>(handle->target->header_get16(source.versions + index * 2));
  return true;
}

// Version indices of the dynamic symbols; null without them (a mismatch is only reported).
[[nodiscard]] bool read_versions(mox* handle, std::uint64_t count, heap_block& versions) {
  const elf_file_data& data = *elf_data(handle);
  // Nothing is read without a versym section, or when the rebuilt table carries its own versions;
  // neither case is a failure.
  if (data.versym_index == 0 || data.rebuilt != nullptr) return true;
  const elf_section_header& header = data.versym_header;
  // A versym section of the wrong length is reported, and the symbols are then read without
  // versions rather than refused.
  if (header.sh_size / 2 != count) {
    _mox_diagnostic("%pB: version count (%lld) does not match symbol count (%ld)", static_cast<void*>(handle),
                    static_cast<long long>(header.sh_size / 2), static_cast<long>(count));
    return true;
  }
  versions.bytes = read_area_to_heap(handle, header.sh_offset, header.sh_size);
  versions.owned = versions.bytes != nullptr;
  // Failure only when the read fails on a non-empty section.
  return versions.owned || header.sh_size == 0;
}

[[nodiscard]] std::uint64_t symbol_count_of(const elf_file_data& data, bool dynamic) {
  // The count includes the null entry 0; a 48-byte table gives 3.
  if (!dynamic) return data.symtab_index != 0 ? data.symtab_header.sh_size / ELF32_SYMBOL_SIZE : 0;
  if (data.rebuilt != nullptr) return data.rebuilt->symbol_count;
  return data.dynsymtab_index != 0 ? data.dynsymtab_header.sh_size / ELF32_SYMBOL_SIZE : 0;
}

// The table needs count pointers: count - 1 symbols plus the null terminator. An empty table still
// needs one pointer for the terminator. When the file size is known, a pointer table larger than
// the file is refused as truncated.
[[nodiscard]] std::int64_t bound_for(mox* handle, std::uint64_t count) {
  if (count > max_symbol_count) return fail(MOX_ERR_FILE_TOO_BIG);
  if (count == 0) return sizeof(mox_symbol*);
  const std::uint64_t answer = count * sizeof(mox_symbol*);
  if (mox_is_readable(handle)) {
    const std::uint64_t file_size = mox_file_size_limit(handle);
    if (file_size != 0 && file_size < answer) return fail(MOX_ERR_FILE_TRUNCATED);
  }
  return static_cast<std::int64_t>(answer);
}

[[nodiscard]] std::int64_t fill_table(mox* handle, const symbol_source& source, const elf_symbol* symbols,
                                      std::uint64_t count, mox_symbol** table) {
  // The records come from the handle's pool, so the symbols outlive the temporary decoded array. A
  // null `table` only builds the records.
  auto* records = pool_new_array<elf_mox_symbol>(handle, count);
  if (records == nullptr) return -1;
  std::uint64_t filled = 0;
  // Entry 0 is skipped, so `filled` reaches count - 1 and the terminator takes the last of the
  // count slots that bound_for allowed. A failure partway returns -1 with the table only partly
  // written.
  for (std::uint64_t i = 1; i < count; ++i) {
    if (!fill_symbol(handle, source, symbols[i], i, records[filled])) return -1;
    if (table != nullptr) table[filled] = &records[filled].symbol;
    ++filled;
  }
  if (table != nullptr) table[filled] = nullptr;
  return static_cast<std::int64_t>(filled);
}

// ---- Symbols a window at a time ----

// Symbols decoded and visited at once: a table's records then take a fixed amount of memory
// however many entries its header claims.
constexpr std::uint64_t symbol_window = 1024;

// The buffers of one window, reused from window to window.
struct symbol_window_buffers {
  // About 1024 entries of each kind; the whole struct is heap-allocated once per visit, not on the
  // stack.
  std::array<std::uint8_t, symbol_window * ELF32_SYMBOL_SIZE> raw;
  std::array<std::uint8_t, symbol_window * 4> shndx;
  std::array<elf_symbol, symbol_window> decoded;
  std::array<elf_mox_symbol, symbol_window> records;
};

// A whole read would fail on these before decoding anything; so must a windowed one, or it
// would print what the first windows' symbols say about themselves first.
[[nodiscard]] bool whole_table_readable(mox* handle, const elf_section_header& symtab, std::uint64_t count) {
  // The same limits as a whole read: the count cap, and both the symbols and their extended
  // indices must lie within a file of known size.
  if (count > max_symbol_count) {
    mox_set_error(MOX_ERR_FILE_TOO_BIG);
    return false;
  }
  const std::uint64_t file_size = mox_file_size_limit(handle);
  if (file_size == 0) return true;
  const elf_section_header* extended = extended_index_table(handle, &symtab);
  if (range_fits(symtab.sh_offset, count * ELF32_SYMBOL_SIZE, file_size) &&
      (extended == nullptr || extended->sh_size == 0 || range_fits(extended->sh_offset, count * 4, file_size)))
    return true;
  mox_set_error(MOX_ERR_FILE_TRUNCATED);
  return false;
}

// Entry 0 of the whole table is skipped only in the first window. Each window's records overwrite
// the previous ones and are freed when the visit ends, so a visitor must not keep the symbol
// pointer it is given.
[[nodiscard]] bool visit_window(mox* handle, const symbol_source& source, std::uint64_t first, std::uint64_t count,
                                symbol_window_buffers& buffers, mox_symbol_visitor visitor, void* argument) {
  // Passing the window's own buffers means nothing is allocated per window.
  const elf_symbol* symbols = mox_elf_get_elf_syms(handle, source.symtab, count, first, buffers.decoded.data(),
                                                   buffers.raw.data(), buffers.shndx.data());
  if (symbols == nullptr) return false;
  for (std::uint64_t i = first == 0 ? 1 : 0; i < count; ++i) {
    elf_mox_symbol& record = buffers.records[i];
    record = elf_mox_symbol{};
    // Symbol numbers are absolute, first + i, for version lookup.
    if (!fill_symbol(handle, source, symbols[i], first + i, record)) return false;
    visitor(handle, &record.symbol, argument);
  }
  return true;
}

// ---- Dynamic symbols from the dynamic segment ----

struct dynamic_tags {
  // Each field holds its tag's value, 0 when absent. bad_syment records whether any DT_SYMENT was
  // not the 16-byte ELF32 symbol size.
  std::uint64_t hash = 0, zot_hash = 0, strtab = 0, symtab = 0, strsz = 0, versym = 0, verdef = 0, verneed = 0;
  bool bad_syment = false;
};

struct segment_map {
  const elf_program_header* headers;
  std::uint64_t count;

  // The loaded segment whose file image holds [address, address + size), or null.
  [[nodiscard]] const elf_program_header* holding(std::uint64_t address, std::uint64_t size) const {
    for (std::uint64_t i = 0; i < count; ++i) {
      const elf_program_header& h = headers[i];
      if (h.p_type != PT_LOAD) continue;
      // The start is rounded down to the alignment: p_vaddr 0x1234 with p_align 0x1000 starts at
      // 0x1000. The second condition rejects a segment whose p_vaddr + p_filesz wraps around.
      const std::uint64_t start = h.p_align != 0 ? h.p_vaddr & ~(h.p_align - 1) : h.p_vaddr;
      if (address >= start && h.p_vaddr + h.p_filesz >= h.p_vaddr &&
          range_fits(address - start, size, h.p_vaddr + h.p_filesz - start))
        return &h;
    }
    return nullptr;
  }
  [[nodiscard]] bool offset_of(std::uint64_t address, std::uint64_t size, std::uint64_t& offset) const {
    const elf_program_header* h = holding(address, size);
    if (h == nullptr) {
      mox_set_error(MOX_ERR_INVALID_OPERATION);
      return false;
    }
    // Counted from p_vaddr, not the rounded start: p_vaddr 0x1000 at p_offset 0x200 puts address
    // 0x1010 at file offset 0x210.
    offset = address - h->p_vaddr + h->p_offset;
    return true;
  }
  // From the address to the end of its segment's file image.
  [[nodiscard]] std::uint64_t rest_of_segment(std::uint64_t address) const {
    // Size 0 only needs the address inside a segment. The result is 0 when no segment holds it.
    const elf_program_header* h = holding(address, 0);
    return h == nullptr || address > h->p_vaddr + h->p_filesz ? 0 : h->p_vaddr + h->p_filesz - address;
  }
};

void note_tag(dynamic_tags& tags, std::uint64_t tag, std::uint64_t value) {
  // A later tag of the same kind replaces the earlier value, while bad_syment stays set once any
  // DT_SYMENT is wrong.
  switch (tag) {
    case DT_HASH:
      tags.hash = value;
      break;
    case DT_STRTAB:
      tags.strtab = value;
      break;
    case DT_SYMTAB:
      tags.symtab = value;
      break;
    case DT_STRSZ:
      tags.strsz = value;
      break;
    case DT_SYMENT:
      tags.bad_syment = tags.bad_syment || value != ELF32_SYMBOL_SIZE;
      break;
    case DT_ZOT_HASH:
      tags.zot_hash = value;
      break;
    case DT_VERSYM:
      tags.versym = value;
      break;
    case DT_VERDEF:
      tags.verdef = value;
      break;
    case DT_VERNEED:
      tags.verneed = value;
      break;
    default:
      break;
  }
}

[[nodiscard]] bool read_dynamic_tags(mox* handle, const elf_program_header& dynamic, dynamic_tags& tags) {
  heap_block block;
  // The dynamic segment is read whole from the file into a heap block.
  if (!read_raw(handle, dynamic.p_offset, dynamic.p_filesz, nullptr, block)) return false;
  const mox_target& target = *handle->target;
  // Entries are 8 bytes, a 32-bit tag and a 32-bit value. The walk stops at DT_NULL or when fewer
  // than 8 bytes remain.
  for (std::uint64_t at = 0; at + 8 <= dynamic.p_filesz; at += 8) {
    const std::uint64_t tag = target.header_get32(block.bytes + at);
    if (tag == DT_NULL) break;
    note_tag(tags, tag, target.header_get32(block.bytes + at + 4));
  }
  // False on a read failure or a wrong symbol entry size.
  return !tags.bad_syment;
}

[[nodiscard]] bool read_words(mox* handle, const segment_map& map, std::uint64_t address, std::uint64_t size,
                              heap_block& block) {
  std::uint64_t offset = 0;
  // Translates the address through the segments, then reads the bytes into a new heap block.
  return map.offset_of(address, size, offset) && read_raw(handle, offset, size, nullptr, block);
}

// With only the ZOT-style hash table, the symbol count is where the longest chain ends.
[[nodiscard]] bool count_from_zot_hash(mox* handle, const segment_map& map, std::uint64_t address,
                                       std::uint64_t& count) {
  // The table's length depends on its contents, so everything from it to the end of its segment is
  // read. Less than the 16-byte header is refused.
  const std::uint64_t size = map.rest_of_segment(address);
  heap_block block;
  if (size < 16 || !read_words(handle, map, address, size, block)) return false;
  const mox_target& target = *handle->target;
  // Header words: the bucket count, the first hashed symbol, and the number of 4-byte words before
  // the buckets after the 16-byte header. The fourth word is not used here.
  const std::uint64_t buckets = target.header_get32(block.bytes);
  const std::uint64_t first_symbol = target.header_get32(block.bytes + 4);
  const std::uint64_t bloom_words = target.header_get32(block.bytes + 8);
  const std::uint64_t bucket_start = 16 + bloom_words * 4;
  if (!range_fits(bucket_start, buckets * 4, size)) return false;
  std::uint64_t highest_bucket = 0;
  for (std::uint64_t b = 0; b < buckets; ++b) {
    const std::uint64_t symbol = target.header_get32(block.bytes + bucket_start + b * 4);
    // A non-empty bucket naming a symbol below the first hashed one is malformed.
    if (symbol != 0 && symbol < first_symbol) return false;
    highest_bucket = std::max(highest_bucket, symbol);
  }
  count = 0;
  // All buckets empty means no hashed symbols; the count is 0.
  if (highest_bucket == 0) return true;
  // Chains are laid out one after another, so the highest bucket's chain ends last.
  const std::uint64_t chain_start = bucket_start + buckets * 4;
  for (std::uint64_t symbol = highest_bucket;; ++symbol) {
    const std::uint64_t at = chain_start + (symbol - first_symbol) * 4;
    if (!range_fits(at, 4, size)) return false;
    // The low bit of a chain word ends its chain. With first symbol 1, highest bucket 5, and the
    // low bit set at symbol 6, the count is 7. The loop ends once the next word would lie outside
    // the bytes read.
    if ((target.header_get32(block.bytes + at) & 1) != 0) {
      count = symbol + 1;
      return true;
    }
  }
}

[[nodiscard]] bool read_rebuilt_strings(mox* handle, const segment_map& map, const dynamic_tags& tags,
                                        elf_rebuilt_dynamic& rebuilt) {
  std::uint64_t offset = 0;
  // strsz is nonzero, checked in rebuild, so strsz - 1 below is a valid index.
  if (!map.offset_of(tags.strtab, tags.strsz, offset)) return false;
  auto* strings = reinterpret_cast<char*>(read_area_to_pool(handle, offset, tags.strsz));
  if (strings == nullptr) return false;
  // A table without a final terminator is reported and then terminated, so every name ends inside
  // it.
  if (strings[tags.strsz - 1] != 0) {
    _mox_diagnostic("%pB: DT_STRTAB table is corrupt", static_cast<void*>(handle));
    strings[tags.strsz - 1] = 0;
  }
  rebuilt.strings = strings;
  rebuilt.strings_size = tags.strsz;
  return true;
}

[[nodiscard]] bool read_rebuilt_symbols(mox* handle, const segment_map& map, const dynamic_tags& tags,
                                        std::uint64_t count, elf_rebuilt_dynamic& rebuilt) {
  const std::uint64_t file_size = mox_file_size_limit(handle);
  // When the file size is known, a count needing more bytes than the file holds is refused before
  // count * 16 is computed.
  if (file_size != 0 && count > file_size / ELF32_SYMBOL_SIZE) {
    mox_set_error(MOX_ERR_FILE_TRUNCATED);
    return false;
  }
  heap_block raw;
  if (count != 0 && !read_words(handle, map, tags.symtab, count * ELF32_SYMBOL_SIZE, raw)) return false;
  rebuilt.symbols = pool_new_array<elf_symbol>(handle, count);
  if (rebuilt.symbols == nullptr) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    elf_decode_symbol(
        std::span<const std::uint8_t, ELF32_SYMBOL_SIZE>(raw.bytes + i * ELF32_SYMBOL_SIZE, ELF32_SYMBOL_SIZE),
        *handle->target, rebuilt.symbols[i]);
    // Every name offset must be inside the string table, since symbol_name indexes it unchecked.
    if (rebuilt.symbols[i].st_name >= tags.strsz) {
      mox_set_error(MOX_ERR_INVALID_OPERATION);
      return false;
    }
  }
  rebuilt.symbol_count = count;
  return true;
}

[[nodiscard]] bool read_rebuilt_versions(mox* handle, const segment_map& map, const dynamic_tags& tags,
                                         elf_rebuilt_dynamic& rebuilt) {
  const std::uint64_t count = rebuilt.symbol_count;
  // One 2-byte version index per symbol, read through the segments.
  if (tags.versym != 0 && count != 0) {
    heap_block raw;
    if (!read_words(handle, map, tags.versym, count * 2, raw)) return false;
    rebuilt.versions = pool_new_array<std::uint16_t>(handle, count);
    if (rebuilt.versions == nullptr) return false;
    for (std::uint64_t i = 0; i < count; ++i)
      rebuilt.versions[i] = static_cast<std::uint16_t>(handle->target->header_get16(raw.bytes + i * 2));
  }
  for (const bool definitions : {true, false}) {
    const std::uint64_t address = definitions ? tags.verdef : tags.verneed;
    if (address == 0) continue;
    // Definition and need records run to the end of their segment. The count is how many 20-byte
    // or 16-byte ELF32 records those bytes could hold, not a count the file gives.
    const std::uint64_t size = map.rest_of_segment(address);
    std::uint64_t offset = 0;
    if (!map.offset_of(address, size, offset)) return false;
    const std::uint8_t* bytes = read_area_to_pool(handle, offset, size);
    if (bytes == nullptr) return false;
    (definitions ? rebuilt.verdef : rebuilt.verneed) = bytes;
    (definitions ? rebuilt.verdef_count : rebuilt.verneed_count) = size / (definitions ? 20 : 16);
  }
  return true;
}

[[nodiscard]] bool rebuild(mox* handle, const elf_program_header& dynamic, const segment_map& map) {
  dynamic_tags tags;
  // A failed read keeps its own error; only a wrong entry size is turned into an invalid
  // operation.
  if (!read_dynamic_tags(handle, dynamic, tags)) {
    if (tags.bad_syment) mox_set_error(MOX_ERR_INVALID_OPERATION);
    return false;
  }
  // Needs a hash table of either kind to count the symbols, plus the symbol table, the string
  // table and its size.
  if ((tags.hash == 0 && tags.zot_hash == 0) || tags.strtab == 0 || tags.symtab == 0 || tags.strsz == 0) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return false;
  }
  auto* rebuilt = pool_new<elf_rebuilt_dynamic>(handle);
  if (rebuilt == nullptr || !read_rebuilt_strings(handle, map, tags, *rebuilt)) return false;
  std::uint64_t count = 0;
  if (tags.hash != 0) {
    heap_block header;
    if (!read_words(handle, map, tags.hash, 8, header)) return false;
    // The DT_HASH header is nbucket then nchain, and nchain equals the number of symbol table
    // entries.
    count = handle->target->header_get32(header.bytes + 4);
  } else if (!count_from_zot_hash(handle, map, tags.zot_hash, count)) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return false;
  }
  if (!read_rebuilt_symbols(handle, map, tags, count, *rebuilt) || !read_rebuilt_versions(handle, map, tags, *rebuilt))
    return false;
  // The record is published only after every part has been read, so a failed rebuild leaves the
  // handle without one.
  elf_data(handle)->rebuilt = rebuilt;
  return true;
}

}  // namespace

void elf_decode_symbol(std::span<const std::uint8_t, ELF32_SYMBOL_SIZE> raw, const mox_target& target,
                       elf_symbol& out) {
  // The ELF32 symbol layout: st_name at 0, st_value at 4, st_size at 8, st_info at 12, st_other at
  // 13 and st_shndx at 14.
  const std::uint8_t* p = raw.data();
  out.st_name = static_cast<std::uint32_t>(target.header_get32(p));
  out.st_value = target.header_get32(p + 4);
  out.st_size = target.header_get32(p + 8);
  out.st_info = p[12];
  out.st_other = p[13];
  out.target_private = 0;
  auto index = static_cast<std::uint32_t>(target.header_get16(p + 14));
  // Reserved 16-bit indices keep their meaning in the 32-bit field.
  if (index >= 0xFF00 && index != SHN_XINDEX) index |= 0xFFFF0000;
  out.st_shndx = index;
}

elf_symbol* mox_elf_get_elf_syms(mox* handle, const elf_section_header* symtab, std::uint64_t count,
                                 std::uint64_t first, elf_symbol* symbols, std::uint8_t* raw, std::uint8_t* shndx) {
  if (handle->target->flavour != MOX_FLAVOUR_ELF) MOX_INTERNAL_ERROR("mox_elf_get_elf_syms");
  // An empty request returns null without setting an error.
  if (count == 0) return nullptr;
  const elf_file_data& data = *elf_data(handle);
  // Once a rebuilt table exists it is used whichever header was passed.
  if (data.rebuilt != nullptr) return rebuilt_symbols(*data.rebuilt, count, first, symbols);
  if (symtab == nullptr) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return nullptr;
  }
  return read_file_symbols(handle, symtab, count, first, symbols, raw, shndx);
}

std::int64_t elf32_read_symbols(mox* handle, mox_symbol** table, bool dynamic) {
  const elf_file_data& data = *elf_data(handle);
  // The count includes the null entry; the result excludes it.
  const std::uint64_t count = symbol_count_of(data, dynamic);
  if (count == 0) {
    if (table != nullptr) table[0] = nullptr;
    return 0;
  }
  const elf_section_header* symtab = dynamic ? &data.dynsymtab_header : &data.symtab_header;
  const bool has_version_tables = data.verdef_index != 0 || data.verneed_index != 0 || data.rebuilt != nullptr;
  // Version tables are loaded only for dynamic reads, and only if the file has some.
  if (dynamic && has_version_tables && !elf_load_version_tables(handle)) return -1;
  // With no caller buffers the decoded array is a heap block, freed below once fill_table has
  // copied it into the pool records.
  elf_symbol* symbols = mox_elf_get_elf_syms(handle, symtab, count, 0, nullptr, nullptr, nullptr);
  if (symbols == nullptr) return -1;
  heap_block versions;
  std::int64_t result = -1;
  // Static reads never consult versions.
  if (!dynamic || read_versions(handle, count, versions)) {
    const symbol_source source{symtab, dynamic ? data.rebuilt : nullptr, versions.bytes, dynamic};
    result = fill_table(handle, source, symbols, count, table);
  }
  mox_heap_free(symbols);
  return result;
}

std::int64_t elf_symbol_table_bound(mox* handle) {
  const elf_file_data* data = elf_data(handle);
  // A handle without ELF data is sized as empty: room for just the terminator.
  return bound_for(handle, data == nullptr ? 0 : symbol_count_of(*data, false));
}

// Every symbol the ELF symbol table gives is an elf_mox_symbol; the section symbols a handle makes
// for itself are not, and carry no size.
mox_size_type elf_symbol_size(const mox_symbol* symbol) {
  // Only a section symbol that is its section's own symbol is excluded; every other symbol is read
  // as an elf_mox_symbol.
  if ((symbol->flags & MOX_SYM_SECTION) != 0 && symbol->section != nullptr && symbol->section->symbol == symbol)
    return 0;
  return reinterpret_cast<const elf_mox_symbol*>(symbol)->elf.st_size;
}

std::int64_t elf_read_symbol_table(mox* handle, mox_symbol** table) {
  // The handle's symbol count is updated only on success.
  const std::int64_t count = elf_params(handle)->sizes->read_symbols(handle, table, false);
  if (count >= 0) handle->symbol_count = static_cast<std::uint32_t>(count);
  return count;
}

std::int64_t elf_visit_symbol_table(mox* handle, mox_symbol_visitor visitor, void* argument) {
  const elf_file_data& data = *elf_data(handle);
  // Counts the same way as a whole read, but decodes a window at a time.
  const std::uint64_t count = symbol_count_of(data, false);
  if (count == 0) {
    handle->symbol_count = 0;
    return 0;
  }
  // Checked up front, so that no symbol is visited from a table that a whole read would refuse.
  if (!whole_table_readable(handle, data.symtab_header, count)) return -1;
  auto* buffers = static_cast<symbol_window_buffers*>(mox_heap_alloc(sizeof(symbol_window_buffers)));
  if (buffers == nullptr) return -1;
  const symbol_source source{&data.symtab_header, nullptr, nullptr, false};
  bool ok = true;
  for (std::uint64_t first = 0; ok && first < count; first += symbol_window)
    ok = visit_window(handle, source, first, std::min(symbol_window, count - first), *buffers, visitor, argument);
  mox_heap_free(buffers);
  // A later window can fail after earlier windows have been visited; the result is still -1.
  if (!ok) return -1;
  // The null entry is not counted.
  handle->symbol_count = static_cast<std::uint32_t>(count - 1);
  return static_cast<std::int64_t>(count - 1);
}

std::int64_t elf_dynamic_symbol_table_bound(mox* handle) {
  const elf_file_data* data = elf_data(handle);
  // Dynamic symbols need a dynamic symbol section or a rebuilt table; without either it is an
  // invalid operation.
  if (data == nullptr || (data->dynsymtab_index == 0 && data->rebuilt == nullptr))
    return fail(MOX_ERR_INVALID_OPERATION);
  return bound_for(handle, symbol_count_of(*data, true));
}

std::int64_t elf_read_dynamic_symbols(mox* handle, mox_symbol** table) {
  const elf_file_data* data = elf_data(handle);
  if (data == nullptr || (data->dynsymtab_index == 0 && data->rebuilt == nullptr))
    return fail(MOX_ERR_INVALID_OPERATION);
  const std::int64_t count = elf_params(handle)->sizes->read_symbols(handle, table, true);
  if (count >= 0) handle->dynamic_symbol_count = static_cast<std::uint32_t>(count);
  return count;
}

bool elf_rebuild_dynamic_symbols(mox* handle, const elf_program_header* dynamic, const elf_program_header* headers,
                                 std::uint64_t count, std::uint64_t file_size) {
  (void)file_size;  // every read below checks the handle's size itself
  // Only the first call rebuilds; later calls report success at once.
  if (elf_data(handle)->rebuilt != nullptr) return true;
  // The position is saved and restored around the reads, so the caller can continue reading where
  // it was. A failed restore returns false even if the rebuild worked.
  const std::int64_t saved = mox_tell(handle);
  const bool rebuilt = rebuild(handle, *dynamic, segment_map{headers, count});
  if (mox_seek(handle, saved, MOX_SEEK_SET) != 0) return false;
  return rebuilt;
}

}  // namespace libmox
