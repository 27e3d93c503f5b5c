// ELF32 records, decoders and the entry points the ELF reader's files share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "lib/archive/archive.h"
#include "lib/core/arch.h"
#include "lib/core/error.h"
#include "lib/core/handle.h"
#include "lib/core/helpers.h"
#include "lib/core/section.h"
#include "lib/core/target.h"

namespace libmox {

struct mox_avr_device_info;

// Section types.
inline constexpr std::uint32_t SHT_NULL = 0;
inline constexpr std::uint32_t SHT_PROGBITS = 1;
inline constexpr std::uint32_t SHT_SYMTAB = 2;
inline constexpr std::uint32_t SHT_STRTAB = 3;
inline constexpr std::uint32_t SHT_RELA = 4;
inline constexpr std::uint32_t SHT_HASH = 5;
inline constexpr std::uint32_t SHT_DYNAMIC = 6;
inline constexpr std::uint32_t SHT_NOTE = 7;
inline constexpr std::uint32_t SHT_NOBITS = 8;
inline constexpr std::uint32_t SHT_REL = 9;
inline constexpr std::uint32_t SHT_SHLIB = 10;
inline constexpr std::uint32_t SHT_DYNSYM = 11;
inline constexpr std::uint32_t SHT_INIT_ARRAY = 14;
inline constexpr std::uint32_t SHT_FINI_ARRAY = 15;
inline constexpr std::uint32_t SHT_PREINIT_ARRAY = 16;
inline constexpr std::uint32_t SHT_GROUP = 17;
inline constexpr std::uint32_t SHT_SYMTAB_SHNDX = 18;
inline constexpr std::uint32_t SHT_RELR = 19;
inline constexpr std::uint32_t SHT_LOOS = 0x60000000;
inline constexpr std::uint32_t SHT_SECONDARY_RELOC = 0x60000004;
inline constexpr std::uint32_t SHT_ZOT_ATTRIBUTES = 0x6ffffff5;
inline constexpr std::uint32_t SHT_ZOT_HASH = 0x6ffffff6;
inline constexpr std::uint32_t SHT_ZOT_LIBLIST = 0x6ffffff7;
inline constexpr std::uint32_t SHT_ZOT_VERDEF = 0x6ffffffd;
inline constexpr std::uint32_t SHT_ZOT_VERNEED = 0x6ffffffe;
inline constexpr std::uint32_t SHT_ZOT_VERSYM = 0x6fffffff;
inline constexpr std::uint32_t SHT_HIOS = 0x6fffffff;
inline constexpr std::uint32_t SHT_LOPROC = 0x70000000;
inline constexpr std::uint32_t SHT_LOUSER = 0x80000000;

// Section flags.
inline constexpr std::uint64_t SHF_WRITE = 0x1;
inline constexpr std::uint64_t SHF_ALLOC = 0x2;
inline constexpr std::uint64_t SHF_EXECINSTR = 0x4;
inline constexpr std::uint64_t SHF_MERGE = 0x10;
inline constexpr std::uint64_t SHF_STRINGS = 0x20;
inline constexpr std::uint64_t SHF_INFO_LINK = 0x40;
inline constexpr std::uint64_t SHF_LINK_ORDER = 0x80;
inline constexpr std::uint64_t SHF_OS_NONCONFORMING = 0x100;
inline constexpr std::uint64_t SHF_GROUP = 0x200;
inline constexpr std::uint64_t SHF_TLS = 0x400;
inline constexpr std::uint64_t SHF_COMPRESSED = 0x800;
inline constexpr std::uint64_t SHF_ZOT_RETAIN = 0x200000;
inline constexpr std::uint64_t SHF_ZOT_MBIND = 0x1000000;
inline constexpr std::uint64_t SHF_EXCLUDE = 0x80000000;

// Program header types.
inline constexpr std::uint32_t PT_NULL = 0;
inline constexpr std::uint32_t PT_LOAD = 1;
inline constexpr std::uint32_t PT_DYNAMIC = 2;
inline constexpr std::uint32_t PT_INTERP = 3;
inline constexpr std::uint32_t PT_NOTE = 4;
inline constexpr std::uint32_t PT_SHLIB = 5;
inline constexpr std::uint32_t PT_PHDR = 6;
inline constexpr std::uint32_t PT_TLS = 7;
inline constexpr std::uint32_t PT_ZOT_EH_FRAME = 0x6474e550;
inline constexpr std::uint32_t PT_ZOT_STACK = 0x6474e551;
inline constexpr std::uint32_t PT_ZOT_RELRO = 0x6474e552;
inline constexpr std::uint32_t PT_ZOT_SFRAME = 0x6474e554;

// The dynamic tag of the second kind of symbol hash table.
inline constexpr std::uint32_t DT_ZOT_HASH = 0x6ffffef5;

// Segment permission bits.
inline constexpr std::uint32_t PF_X = 0x1;
inline constexpr std::uint32_t PF_W = 0x2;

// Special section indices, as the symbol decoder widens them.
inline constexpr std::uint32_t SHN_UNDEF = 0;
inline constexpr std::uint32_t SHN_LORESERVE = 0xFFFFFF00;
inline constexpr std::uint32_t SHN_ABS = 0xFFFFFFF1;
inline constexpr std::uint32_t SHN_COMMON = 0xFFFFFFF2;
inline constexpr std::uint32_t SHN_XINDEX = 0xFFFF;  // as stored in a 16-bit st_shndx

inline constexpr std::uint16_t ET_REL = 1;
inline constexpr std::uint16_t ET_EXEC = 2;
inline constexpr std::uint16_t ET_DYN = 3;
inline constexpr std::uint16_t ET_CORE = 4;
inline constexpr std::uint16_t EM_AVR = 83;
inline constexpr std::uint16_t EM_AVR_OLD = 0x1057;

inline constexpr std::size_t ELF32_FILE_HEADER_SIZE = 52;
inline constexpr std::size_t ELF32_SECTION_HEADER_SIZE = 40;
inline constexpr std::size_t ELF32_PROGRAM_HEADER_SIZE = 32;
inline constexpr std::size_t ELF32_SYMBOL_SIZE = 16;
inline constexpr std::size_t ELF32_COMPRESSION_HEADER_SIZE = 12;

struct elf_file_header {
  std::array<std::uint8_t, 16> e_ident;
  std::uint64_t e_entry;
  std::uint64_t e_phoff;
  std::uint64_t e_shoff;
  std::uint32_t e_version;
  std::uint32_t e_flags;
  std::uint16_t e_type;
  std::uint16_t e_machine;
  std::uint32_t e_ehsize;
  std::uint32_t e_phentsize;
  std::uint32_t e_phnum;
  std::uint32_t e_shentsize;
  std::uint32_t e_shnum;
  std::uint32_t e_shstrndx;
};

// Every field as wide as in the file: files with hundreds of thousands of sections keep one of
// these for each header, so arithmetic on two fields widens one of them to 64 bits first.
struct elf_section_header {
  std::uint32_t sh_name;
  std::uint32_t sh_type;
  std::uint32_t sh_flags;
  std::uint32_t sh_addr;
  std::uint32_t sh_offset;
  std::uint32_t sh_size;
  std::uint32_t sh_link;
  std::uint32_t sh_info;
  std::uint32_t sh_addralign;
  std::uint32_t sh_entsize;
  mox_section* section;    // the section made from this header, if any
  std::uint8_t* contents;  // cached contents (string tables), pool memory
};
static_assert(sizeof(elf_section_header) == 56);

struct elf_program_header {
  std::uint32_t p_type;
  std::uint32_t p_flags;
  std::uint64_t p_offset;
  std::uint64_t p_vaddr;
  std::uint64_t p_paddr;
  std::uint64_t p_filesz;
  std::uint64_t p_memsz;
  std::uint64_t p_align;
};

struct elf_symbol {
  std::uint64_t st_value;
  std::uint64_t st_size;
  std::uint32_t st_name;
  std::uint8_t st_info;
  std::uint8_t st_other;
  std::uint8_t target_private;
  std::uint32_t st_shndx;
};

/// The generic symbol followed by the ELF facts it was made from.
struct elf_mox_symbol {
  mox_symbol symbol;
  elf_symbol elf;
  std::uint16_t version;
};

/// One entry of a special-section table. A suffix length of 0 matches the exact name; a positive
/// one requires the name to end in the suffix stored right after the prefix; -2 matches the exact
/// name or the prefix followed by "."; -1 matches the prefix followed by anything.
struct elf_special_section {
  const char* prefix;
  std::uint16_t prefix_length;
  std::int16_t suffix_length;
  std::uint32_t type;
  std::uint64_t flags;
};

/// The build identifier a note gave the handle (pool memory).
struct elf_build_id {
  std::uint64_t size;
  const std::uint8_t* bytes;
};

/// One SHT_SYMTAB_SHNDX table, kept on a list in the file data.
struct elf_shndx_entry {
  elf_shndx_entry* next;
  std::uint32_t index;
  elf_section_header header;
};

/// A copied "stapsdt" note descriptor (pool memory).
struct elf_sdt_note {
  elf_sdt_note* next;
  std::uint64_t size;
  const std::uint8_t* bytes;
};

/// The dynamic symbols recovered from the dynamic segment of a file without section headers.
struct elf_rebuilt_dynamic {
  const char* strings;
  std::uint64_t strings_size;
  elf_symbol* symbols;
  std::uint64_t symbol_count;
  std::uint16_t* versions;  // none without DT_VERSYM
  const std::uint8_t* verdef;
  std::uint64_t verdef_count;
  const std::uint8_t* verneed;
  std::uint64_t verneed_count;
};

/// What the notes of a core file tell about the dead process.
struct elf_core_data {
  std::int32_t signal;
  std::int32_t pid;
  std::int32_t lwpid;  // thread whose registers are being named; 0 means use pid
  const char* program;
  const char* command;
  // Bytes the build-identifier scans may still read. Each loaded segment starts a scan, and a
  // hostile file can point them all at one huge header table; a budget of twice the file keeps
  // the work linear without cutting short any scan of a real core.
  std::uint64_t scan_budget;
};

/// What a recognition step decided: go on, refuse the file (wrong format), or give up and keep
/// the error of the read, seek or allocation that failed.
enum class elf_step : std::uint8_t { ok, refuse, give_up };

/// Refuses the file: "file in wrong format".
[[nodiscard]] inline mox_cleanup_fn elf_refuse() {
  mox_set_error(MOX_ERR_WRONG_FORMAT);
  return nullptr;
}

[[nodiscard]] inline bool elf_seek_to(mox* handle, std::uint64_t position) {
  return mox_seek(handle, static_cast<std::int64_t>(position), MOX_SEEK_SET) == 0;
}

template <std::size_t N>
[[nodiscard]] bool elf_read_record(mox* handle, std::array<std::uint8_t, N>& raw) {
  return mox_read(raw.data(), N, handle) == static_cast<std::int64_t>(N);
}

/// A seek and a read in one step: cheaper when the bytes are at hand, and failing as either would.
template <std::size_t N>
[[nodiscard]] bool elf_read_record_at(mox* handle, std::uint64_t position, std::array<std::uint8_t, N>& raw) {
  return mox_read_at(handle, position, raw.data(), N);
}

/// The ELF magic and the 32-bit class.
[[nodiscard]] inline bool elf_has_magic(std::span<const std::uint8_t, ELF32_FILE_HEADER_SIZE> raw) {
  return raw[0] == 0x7F && raw[1] == 'E' && raw[2] == 'L' && raw[3] == 'F' && raw[4] == 1;
}

/// Whether EI_DATA names the given byte order.
[[nodiscard]] inline bool elf_byte_order_fits(std::uint8_t ei_data, mox_endian order) {
  if (ei_data == 2) return order == MOX_BIG_ENDIAN;
  if (ei_data == 1) return order == MOX_LITTLE_ENDIAN;
  return false;
}

/// The magic, the class, version 1 and the target's header byte order.
[[nodiscard]] inline bool elf_identification_fits(std::span<const std::uint8_t, ELF32_FILE_HEADER_SIZE> raw,
                                                  const mox_target& target) {
  return elf_has_magic(raw) && raw[6] == 1 && elf_byte_order_fits(raw[5], target.header_order);
}

/// One note as the note parsers see it; name and descriptor point into the caller's buffer.
struct elf_note {
  std::uint32_t type;
  std::uint64_t name_size;
  const std::uint8_t* name;
  std::uint64_t desc_size;
  const std::uint8_t* desc;
  std::uint64_t desc_pos;  // file position of the descriptor
};

/// A note's descriptor read through accessors that answer nothing for bytes past its end, so a
/// parser that forgets a size check reads no memory outside the note.
class elf_note_view {
 public:
  elf_note_view(const mox_target& target, const elf_note& note)
      : target_(&target), bytes_(note.desc, static_cast<std::size_t>(note.desc_size)) {}

  [[nodiscard]] std::uint64_t size() const { return bytes_.size(); }
  [[nodiscard]] std::optional<std::uint8_t> byte(std::uint64_t offset) const {
    if (!fits(offset, 1)) return std::nullopt;
    return bytes_[offset];
  }
  [[nodiscard]] std::optional<std::int16_t> signed16(std::uint64_t offset) const {
    if (!fits(offset, 2)) return std::nullopt;
    return static_cast<std::int16_t>(target_->data_get_signed16(bytes_.data() + offset));
  }
  [[nodiscard]] std::optional<std::int32_t> word(std::uint64_t offset) const {
    if (!fits(offset, 4)) return std::nullopt;
    return static_cast<std::int32_t>(target_->data_get32(bytes_.data() + offset));
  }
  [[nodiscard]] std::optional<std::uint64_t> word64(std::uint64_t offset) const {
    if (!fits(offset, 8)) return std::nullopt;
    return target_->data_get64(bytes_.data() + offset);
  }
  /// A fixed-size text field, up to its first NUL: such fields need not end in one.
  [[nodiscard]] std::optional<std::string_view> text(std::uint64_t offset, std::uint64_t length) const {
    if (!fits(offset, length)) return std::nullopt;
    if (length == 0) return std::string_view{};
    const auto* start = reinterpret_cast<const char*>(bytes_.data() + offset);
    return std::string_view(start, strnlen(start, static_cast<std::size_t>(length)));
  }

 private:
  [[nodiscard]] bool fits(std::uint64_t offset, std::uint64_t length) const {
    return range_fits(offset, length, bytes_.size());
  }

  const mox_target* target_;
  std::span<const std::uint8_t> bytes_;
};

/// A version the file defines; index 1 is the file's own base version.
struct elf_version_definition {
  std::uint16_t index;
  std::uint16_t flags;
  const char* name;
};

/// A version the file needs from the file named `file`.
struct elf_version_need {
  std::uint16_t index;
  std::uint16_t flags;
  const char* name;
  const char* file;
};

struct elf_version_tables {
  elf_version_definition* definitions;
  std::uint32_t definition_count;
  elf_version_need* needs;
  std::uint32_t need_count;
};

/// One attribute of the whole file from an attributes section, in file order.
struct elf_object_attribute {
  elf_object_attribute* next;
  const char* vendor;
  std::uint64_t tag;
  std::uint64_t number;
  const char* text;  // none for attributes that carry only a number
};

struct elf_file_data {
  elf_file_header header;
  std::uint32_t section_count;
  elf_section_header** sections;  // entry i refers to header i, or to a copy kept elsewhere
  std::uint8_t* in_progress;
  std::uint32_t process_depth;
  // For each index, the headers whose sh_link names it (ascending); built on first need.
  std::uint32_t* linked_from_start;
  std::uint32_t* linked_from;
  elf_program_header* program_headers;
  // Whether section load addresses come from the program headers: 0 not yet known, 1 no, 2 yes.
  std::uint8_t load_addresses_from_segments;
  std::uint8_t object_id;

  std::uint32_t symtab_index;
  std::uint32_t dynsymtab_index;
  std::uint32_t verdef_index;
  std::uint32_t verneed_index;
  std::uint32_t versym_index;
  elf_section_header symtab_header;
  elf_section_header strtab_header;
  elf_section_header shstrtab_header;
  elf_section_header dynsymtab_header;
  elf_section_header dynstrtab_header;
  elf_section_header verdef_header;
  elf_section_header verneed_header;
  elf_section_header versym_header;
  elf_shndx_entry* shndx_list;

  elf_sdt_note* sdt_notes;
  const mox_avr_device_info* avr_device_info;  // the first "AVR" type-1 note, or null
  bool uses_retain_flag;
  bool uses_mbind_flag;
  bool has_group_headers;  // some header of the table has type SHT_GROUP
  bool has_shndx_headers;  // some header of the table has type SHT_SYMTAB_SHNDX

  elf_core_data* core;
  elf_rebuilt_dynamic* rebuilt;
  elf_version_tables* versions;  // loaded with the dynamic symbols
  elf_object_attribute* attributes;
};

/// Per-section ELF data. It begins with the group link, which the diagnostic printer reads.
struct elf_section_info {
  mox_group_link group;
  mox_section* group_section;  // the SHT_GROUP section this one belongs to
  // The header the section was made from, shared with the file's table of headers (one copy of
  // each header, not two); a section made otherwise has a record of its own.
  elf_section_header* this_hdr;
  elf_section_header* rel_hdr;
  elf_section_header* rela_hdr;
  mox_section* linked_to;  // SHF_LINK_ORDER partner
  std::uint32_t this_idx;
  bool has_secondary_relocs;
};
static_assert(offsetof(elf_section_info, group) == 0, "%pA reads the group link at the record's start");

/// A relocation as read from a REL or RELA table, and what its type maps to.
struct elf_relocation {
  std::uint64_t r_offset;
  std::uint64_t r_info;
  std::int64_t r_addend;
  const mox_reloc_howto* howto;
};

struct elf_class_sizes {
  std::uint8_t file_header_size;
  std::uint8_t program_header_size;
  std::uint8_t section_header_size;
  std::uint8_t rel_size;
  std::uint8_t rela_size;
  std::uint8_t symbol_size;
  std::uint8_t dynamic_size;
  std::uint8_t hash_entry_size;
  std::uint8_t internal_relocs_per_external;
  std::uint8_t word_bits;
  std::uint8_t log_file_align;
  std::uint8_t elf_class;
  std::uint8_t version;
  void (*decode_symbol)(std::span<const std::uint8_t, ELF32_SYMBOL_SIZE> raw, const mox_target& target,
                        elf_symbol& out);
  std::int64_t (*read_symbols)(mox* handle, mox_symbol** table, bool dynamic);
};

struct elf_target_params {
  mox_architecture architecture;
  std::uint8_t target_id;
  std::uint8_t target_os;
  std::uint16_t machine_code;
  std::uint8_t os_abi;
  std::uint64_t max_page_size;
  std::uint64_t min_page_size;
  std::uint64_t common_page_size;
  std::uint64_t segment_alignment;
  bool uses_rela_by_default;
  bool (*info_to_howto)(mox* handle, elf_relocation* relocation);
  bool (*object_hook)(mox* handle);
  bool (*section_from_header)(mox* handle, elf_section_header* header, const char* name, std::uint32_t index);
  bool (*section_flags)(mox* handle, elf_section_header* header);  // none when null
  bool (*section_from_program_header)(mox* handle, elf_program_header* header, std::uint32_t index,
                                      const char* type_name);
  bool (*core_process_status)(mox* handle, const elf_note& note);  // none when null
  bool (*core_process_info)(mox* handle, const elf_note& note);    // none when null
  std::uint16_t alternate_machine_1;
  std::uint16_t alternate_machine_2;
  const elf_class_sizes* sizes;
  const elf_special_section* special_sections;  // ends with a null prefix; none when null
  std::uint32_t attributes_section_type;
  bool sign_extend_addresses;
};

extern const elf_class_sizes elf32_class_sizes;
extern const elf_target_params elf32_generic_params;

/// The target's machine code or one of its alternates; a target without a machine code takes any.
[[nodiscard]] inline bool elf_machine_matches(const elf_file_header& header, const elf_target_params& params) {
  if (params.machine_code == 0 || header.e_machine == params.machine_code) return true;
  if (params.alternate_machine_1 != 0 && header.e_machine == params.alternate_machine_1) return true;
  return params.alternate_machine_2 != 0 && header.e_machine == params.alternate_machine_2;
}

[[nodiscard]] inline elf_file_data* elf_data(const mox* handle) {
  return static_cast<elf_file_data*>(handle->format_data);
}
[[nodiscard]] inline const elf_target_params* elf_params(const mox* handle) {
  return static_cast<const elf_target_params*>(handle->target->backend_data);
}
[[nodiscard]] inline elf_section_info* elf_section_data(const mox_section* section) {
  return static_cast<elf_section_info*>(section->format_data);
}
/// The header with this index, or null when there is no table or the index is outside it.
[[nodiscard]] inline elf_section_header* elf_header_at(const mox* handle, std::uint64_t index) {
  const elf_file_data* data = elf_data(handle);
  if (data == nullptr || data->sections == nullptr || index >= data->section_count) return nullptr;
  return data->sections[index];
}

// Decoders: they read only the record they are given and set no error.
void elf_decode_file_header(std::span<const std::uint8_t, ELF32_FILE_HEADER_SIZE> raw, const mox_target& target,
                            elf_file_header& out);
void elf_decode_section_header(std::span<const std::uint8_t, ELF32_SECTION_HEADER_SIZE> raw, const mox_target& target,
                               elf_section_header& out);
void elf_decode_program_header(std::span<const std::uint8_t, ELF32_PROGRAM_HEADER_SIZE> raw, const mox_target& target,
                               elf_program_header& out);
void elf_decode_symbol(std::span<const std::uint8_t, ELF32_SYMBOL_SIZE> raw, const mox_target& target, elf_symbol& out);

/// The three damage warnings; only the first one a handle meets is printed.
enum class elf_damage : std::uint8_t { section_past_end, corrupt_string_index, bad_program_alignment };
void elf_warn_damage(mox* handle, elf_damage kind);
/// Warns when a header that has contents reaches past the end of a file of known size.
void elf_check_section_extent(mox* handle, const elf_section_header& header);
/// The same with the file's size limit (mox_file_size_limit) already at hand.
void elf_check_section_extent(mox* handle, const elf_section_header& header, std::uint64_t file_size);

// Recognition (elf_recognise.cpp).
[[nodiscard]] mox_cleanup_fn elf32_recognise_object(mox* handle);
[[nodiscard]] bool elf_make_object_data(mox* handle);

// Section headers to sections (elf_sections.cpp).
[[nodiscard]] bool elf_process_section_header(mox* handle, std::uint32_t index);
/// Processes every header from 1 up, as elf_process_section_header would one by one.
[[nodiscard]] bool elf_process_headers_in_order(mox* handle);
[[nodiscard]] bool elf_create_section_for_header(mox* handle, elf_section_header* header, const char* name,
                                                 std::uint32_t index);
/// A header's name from the section-name string table; "" for name offset 0, null when unreadable.
[[nodiscard]] const char* elf_section_header_name(mox* handle, const elf_section_header& header);
[[nodiscard]] std::uint8_t* elf_load_string_table(mox* handle, std::uint32_t index);
[[nodiscard]] const char* elf_lookup_string(mox* handle, std::uint32_t index, std::uint32_t offset);
[[nodiscard]] bool elf_section_created(mox* handle, mox_section* section);

// Groups and link-order partners (elf_groups.cpp).
[[nodiscard]] bool elf_finish_section_links(mox* handle);

// Notes (elf_notes.cpp).
/// Walks a note area; object handles keep build identifiers and "stapsdt" notes, core handles
/// hand each note to the parser of its owner.
[[nodiscard]] bool elf_walk_notes(mox* handle, const std::uint8_t* buffer, std::uint64_t size, std::uint64_t offset,
                                  std::uint64_t alignment);
[[nodiscard]] bool elf_zot_object_note(mox* handle, const elf_note& note);
/// Keeps the first AVR device-information note ("AVR", type 1) of an object handle.
[[nodiscard]] bool elf_keep_avr_device_note(mox* handle, const elf_note& note);

// Core-file note parsers, one per owner (elf_core_notes.cpp).
[[nodiscard]] bool elf_core_note_generic(mox* handle, const elf_note& note);
[[nodiscard]] bool elf_core_note_freebsd(mox* handle, const elf_note& note);
[[nodiscard]] bool elf_core_note_netbsd(mox* handle, const elf_note& note);
[[nodiscard]] bool elf_core_note_openbsd(mox* handle, const elf_note& note);
[[nodiscard]] bool elf_core_note_qnx(mox* handle, const elf_note& note);
[[nodiscard]] bool elf_core_note_spu(mox* handle, const elf_note& note);
[[nodiscard]] bool elf_core_note_solaris(mox* handle, const elf_note& note);
/// Makes "NAME/ID" for the current thread (the pid when no thread is known), and NAME itself for
/// the first thread seen.
[[nodiscard]] bool elf_make_pseudo_section(mox* handle, const char* name, std::uint64_t size, std::uint64_t position);

// Core files (elf_core.cpp).
[[nodiscard]] mox_cleanup_fn elf32_recognise_core(mox* handle);
[[nodiscard]] bool elf_make_core_data(mox* handle);
[[nodiscard]] bool elf_process_program_header(mox* handle, elf_program_header* header, std::uint32_t index);
[[nodiscard]] bool elf_create_segment_sections(mox* handle, elf_program_header* header, std::uint32_t index,
                                               const char* type_name);
[[nodiscard]] bool elf_load_note_area(mox* handle, std::uint64_t offset, std::uint64_t size, std::uint64_t alignment);
[[nodiscard]] bool elf_scan_core_build_id(mox* handle, std::uint64_t offset);
[[nodiscard]] const char* elf_core_command(mox* handle);
[[nodiscard]] int elf_core_signal(mox* handle);
[[nodiscard]] int elf_core_pid(mox* handle);
[[nodiscard]] bool elf_core_matches_executable(mox* core, mox* executable);
/// The handle's core record, or null for a handle that is not an ELF core file.
[[nodiscard]] inline elf_core_data* elf_core(const mox* handle) {
  const elf_file_data* data = elf_data(handle);
  return data == nullptr ? nullptr : data->core;
}

// Symbols (elf_symbols.cpp).
[[nodiscard]] std::int64_t elf_symbol_table_bound(mox* handle);
[[nodiscard]] std::int64_t elf_read_symbol_table(mox* handle, mox_symbol** table);
[[nodiscard]] std::int64_t elf_visit_symbol_table(mox* handle, mox_symbol_visitor visitor, void* argument);
[[nodiscard]] mox_size_type elf_symbol_size(const mox_symbol* symbol);
[[nodiscard]] std::int64_t elf_dynamic_symbol_table_bound(mox* handle);
[[nodiscard]] std::int64_t elf_read_dynamic_symbols(mox* handle, mox_symbol** table);
[[nodiscard]] std::int64_t elf32_read_symbols(mox* handle, mox_symbol** table, bool dynamic);
/// Reads `count` symbols from `first` on. Without `symbols` the result is a heap block the caller
/// frees; `raw` (count * 16 bytes) and `shndx` (count * 4 bytes) are optional scratch buffers.
[[nodiscard]] elf_symbol* mox_elf_get_elf_syms(mox* handle, const elf_section_header* symtab, std::uint64_t count,
                                               std::uint64_t first, elf_symbol* symbols, std::uint8_t* raw,
                                               std::uint8_t* shndx);
[[nodiscard]] bool elf_rebuild_dynamic_symbols(mox* handle, const elf_program_header* dynamic,
                                               const elf_program_header* headers, std::uint64_t count,
                                               std::uint64_t file_size);

// Object attributes (elf_attributes.cpp).
/// Records the file-wide attributes of an attributes section; false when its contents are damaged
/// (what was read before the damage is kept).
[[nodiscard]] bool _mox_elf_parse_attributes(mox* handle, mox_section* section);
[[nodiscard]] const elf_object_attribute* elf_find_object_attribute(const mox* handle, const char* vendor,
                                                                    std::uint64_t tag);

// Symbol versions (elf_versions.cpp).
/// Reads the version definitions and needs, from their sections or from the dynamic segment.
[[nodiscard]] bool elf_load_version_tables(mox* handle);
/// The name of a symbol's version index: "" for local and base versions, null when unknown.
[[nodiscard]] const char* elf_symbol_version_name(mox* handle, std::uint16_t version, bool* hidden);

// AVR backend (elf_avr.cpp).
[[nodiscard]] bool elf32_avr_object_hook(mox* handle);
/// Before writing: the header names the AVR machine the handle's architecture says.
[[nodiscard]] bool elf32_avr_final_write_processing(mox* handle);
[[nodiscard]] bool elf32_avr_info_to_howto(mox* handle, elf_relocation* relocation);
[[nodiscard]] const void* elf32_avr_howto_by_code(mox* handle, int code);
[[nodiscard]] const void* elf32_avr_howto_by_name(mox* handle, const char* name);

// Compressed sections (elf_compress.cpp).
enum mox_compression_kind : std::uint8_t {
  MOX_COMPRESS_KIND_ZOT = 0,   // ".zdebug" sections with a "ZLIB" header
  MOX_COMPRESS_KIND_ZLIB = 1,  // SHF_COMPRESSED with ch_type 1
  MOX_COMPRESS_KIND_ZSTD = 2,  // SHF_COMPRESSED with ch_type 2
};
[[nodiscard]] unsigned elf_compression_header_size(const mox* handle, const mox_section* section);
[[nodiscard]] bool elf_check_compression_header(const mox* handle, std::span<const std::uint8_t, 12> raw,
                                                const mox_section* section, mox_compression_kind& kind,
                                                std::uint64_t& uncompressed_size, unsigned& align_power);
/// Whether the section is compressed; `header_size` is 12, 0 or -1 (a header that does not check out).
[[nodiscard]] bool mox_is_section_compressed_info(mox* handle, mox_section* section, int& header_size,
                                                  std::uint64_t& uncompressed_size, unsigned& align_power,
                                                  mox_compression_kind& kind);
[[nodiscard]] bool mox_init_section_decompress_status(mox* handle, mox_section* section);
/// What section creation does about a compressed debugging section.
/// The flags of a section whose contents may be stored compressed.
inline constexpr mox_section_flags elf_compressible = MOX_SEC_DEBUGGING | MOX_SEC_HAS_CONTENTS | MOX_SEC_OCTETS;
[[nodiscard]] bool elf_check_section_compression(mox* handle, mox_section* section);
/// Sets up a compressed debugging section for decompressed reading when MOX_DECOMPRESS was set
/// only after the section was read.
[[nodiscard]] bool elf_prepare_whole_read(mox* handle, mox_section* section);
/// Writes the header the handle's compression flags ask for in front of `contents`.
void mox_update_compression_header(mox* handle, mox_section* section, std::uint8_t* contents);
/// Replaces the section's `plain` contents by a compressed copy when that is smaller.
[[nodiscard]] bool mox_compress_section_contents(mox* handle, mox_section* section, const std::uint8_t* plain);
/// Compression kinds as tools name them in options; the values form a bit set.
inline constexpr unsigned MOX_COMPRESSION_OPTION_NONE = 0;
inline constexpr unsigned MOX_COMPRESSION_OPTION_ZLIB_ZOT = 2;
inline constexpr unsigned MOX_COMPRESSION_OPTION_ZLIB_GABI = 4;
inline constexpr unsigned MOX_COMPRESSION_OPTION_ZSTD = 8;
inline constexpr unsigned MOX_COMPRESSION_OPTION_UNKNOWN = 16;
[[nodiscard]] unsigned mox_compression_option_from_name(const char* name);
/// None for values that name no single kind.
[[nodiscard]] const char* mox_compression_option_name(unsigned value);
/// The name a debugging section takes when copied to `output`: ".zdebug_" when it leaves
/// compressed for an output in the old style, ".debug_" when the output decompresses or uses ELF
/// headers. Null when the pool is exhausted.
[[nodiscard]] const char* elf_debug_section_output_name(mox* output, const mox_section* section);

/// Sections made from headers take their ELF record and plain section symbol from the ELF reader
/// itself, which is what the section_created hook and the symbol maker of these vectors do.
consteval bool elf_sections_made_as_hook_makes_them(const mox_target& t) {
  return t.section_created == elf_section_created && t.new_empty_symbol == generic_new_empty_symbol;
}

/// The slots the three ELF vectors share; they differ in name, byte order, priority and parameters.
consteval mox_target elf32_target(const char* name, mox_endian order, const elf_target_params* params) {
  mox_target t = generic_target(name, MOX_FLAVOUR_ELF, order);
  t.handle_flags_mask = 0xcec1ff;
  t.section_flags_mask = 0x3c1a13f;
  t.member_pad_char = '/';
  t.member_name_max = 15;
  t.recognition_priority = 2;
  t.recognise_as[MOX_FORMAT_OBJECT] = elf32_recognise_object;
  use_archive_slots(t);
  t.recognise_as[MOX_FORMAT_CORE] = elf32_recognise_core;
  t.create_as[MOX_FORMAT_OBJECT] = elf_make_object_data;
  t.create_as[MOX_FORMAT_CORE] = elf_make_core_data;
  t.core_command = elf_core_command;
  t.core_signal = elf_core_signal;
  t.core_pid = elf_core_pid;
  t.core_matches_executable = elf_core_matches_executable;
  t.section_created = elf_section_created;
  t.prepare_whole_read = elf_prepare_whole_read;
  t.refresh_map_timestamp = generic_true;
  t.symbol_table_bound = elf_symbol_table_bound;
  t.read_symbol_table = elf_read_symbol_table;
  t.visit_symbol_table = elf_visit_symbol_table;
  t.symbol_size = elf_symbol_size;
  t.dynamic_symbol_table_bound = elf_dynamic_symbol_table_bound;
  t.read_dynamic_symbols = elf_read_dynamic_symbols;
  t.backend_data = params;
  return t;
}

}  // namespace libmox
