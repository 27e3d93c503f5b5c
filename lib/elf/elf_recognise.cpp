// Recognition of ELF32 objects, executables and shared objects, and the generic ELF vectors.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#include "lib/core/bytes.h"
#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "lib/elf/elf.h"
#include "lib/elf/elf_internal.h"

namespace libmox {
namespace {

// More section headers than this cannot be addressed from a 32-bit e_shoff.
constexpr std::uint64_t max_section_count = 53687091;
// Counts from this value up collide with the reserved section indices.
constexpr std::uint64_t reserved_count_start = 0xFFFFFF00;

// Core files are somebody else's; a relocatable file must have section headers.
[[nodiscard]] bool header_plausible(const elf_file_header& header, const elf_target_params& params) {
  if (header.e_type == ET_CORE) return false;
  // An e_shoff below the 52-byte file header means the file has no section header table. A
  // relocatable file is refused then, and so is any file that still claims a nonzero e_shnum.
  if (header.e_shoff < ELF32_FILE_HEADER_SIZE) {
    if (header.e_type == ET_REL || header.e_shnum != 0) return false;
  } else if (header.e_shentsize != ELF32_SECTION_HEADER_SIZE && header.e_shnum != 0) {
    return false;
  }
  // Only targets whose class sizes use 32-bit words can take these headers, so an ELF32 file is
  // refused by any other target's parameters.
  if (params.sizes->word_bits != 32) return false;
  return elf_machine_matches(header, params);
}

// The flags come from e_type and e_phnum alone. MOX_PAGED is set for any file with program
// headers, and check_paged_layout may clear it again while section headers are read.
void set_handle_flags(mox* handle, const elf_file_header& header) {
  if (header.e_type == ET_EXEC) handle->flags |= MOX_EXECUTABLE;
  if (header.e_type == ET_DYN) handle->flags |= MOX_DYNAMIC;
  if (header.e_phnum != 0) handle->flags |= MOX_PAGED;
}

// A target with a nonzero machine_code gives up if it cannot set its architecture, while a generic
// target (machine_code 0) goes on. Once the architecture is set, a target with a nonzero os_abi
// refuses files whose EI_OSABI byte (e_ident[7]) differs from it.
[[nodiscard]] elf_step set_default_architecture(mox* handle, const elf_file_header& header,
                                            const elf_target_params& params) {
  const bool set = mox_arch_set(handle, params.architecture, 0);
  if (!set && params.machine_code != 0) return elf_step::give_up;
  if (set && params.machine_code != 0 && params.os_abi != 0 && header.e_ident[7] != params.os_abi)
    return elf_step::refuse;
  return elf_step::ok;
}

// Returns false only when the record cannot be read. A section reaching past the end of the file
// only warns, through elf_check_section_extent, and the header is still kept.
[[nodiscard]] bool read_section_header_at(mox* handle, std::uint64_t position, elf_section_header& out) {
  std::array<std::uint8_t, ELF32_SECTION_HEADER_SIZE> raw{};
  if (!elf_read_record_at(handle, position, raw)) return false;
  elf_decode_section_header(raw, *handle->target, out);
  elf_check_section_extent(handle, out);
  return true;
}

// Section header 0 carries the real counts of files with very many sections or segments.
[[nodiscard]] elf_step read_header_zero(mox* handle, elf_file_data& data, elf_section_header& zero) {
  elf_file_header& header = data.header;
  // Header zero is read wherever e_shoff points. Its sh_size, sh_link and sh_info are only
  // consulted when the file header holds the escape values handled below.
  if (!read_section_header_at(handle, header.e_shoff, zero)) return elf_step::give_up;
  std::uint64_t count = header.e_shnum;
  // An e_shnum of 0 with a section table present means the real count is in header zero's sh_size.
  // A count of 0 there, or one of 0xFFFFFF00 or more, refuses the file.
  if (header.e_shnum == 0) {
    count = zero.sh_size;
    if (count == 0 || count >= reserved_count_start) return elf_step::refuse;
  }
  // An e_shstrndx of 0xFFFF says the real name table index is in header zero's sh_link.
  if (header.e_shstrndx == 0xFFFF) header.e_shstrndx = zero.sh_link;
  // An e_phnum of 0xFFFF is replaced only when header zero's sh_info is nonzero; otherwise 0xFFFF
  // stays as the count.
  if (header.e_phnum == 0xFFFF && zero.sh_info != 0) header.e_phnum = zero.sh_info;
  if (count > 1) {
    // 53687091 headers of 40 bytes take 2147483640 bytes, the most that stays below 2^31. Any
    // count above that is refused before any read or allocation.
    if (count > max_section_count) return elf_step::refuse;
    // Reading the last header first proves the whole table is there before it is allocated.
    std::array<std::uint8_t, ELF32_SECTION_HEADER_SIZE> last{};
    // After the last record is read, the file position is moved back to header 1.
    // read_section_headers reads sequentially from the current position and relies on this. With a
    // count of 1 no further header is read, so no seek is needed.
    if (!elf_read_record_at(handle, header.e_shoff + (count - 1) * ELF32_SECTION_HEADER_SIZE, last) ||
        !elf_seek_to(handle, header.e_shoff + ELF32_SECTION_HEADER_SIZE))
      return elf_step::give_up;
  }
  // The cast cannot truncate, because the count is at most max_section_count here.
  data.section_count = static_cast<std::uint32_t>(count);
  // From here on e_shnum holds the real count, even for files that used the header-zero escape.
  header.e_shnum = data.section_count;
  return elf_step::ok;
}

// Tables up to this many headers take one block for their records, pointers and marks; larger
// ones keep a block each, so that the limit on a single request applies to each as it always has.
constexpr std::uint64_t one_block_section_count = 4096;

// Each header in the single-block layout costs one record, one pointer and one mark byte. The
// static_assert keeps the pointer array, which directly follows the records, correctly aligned.
constexpr std::uint64_t header_table_bytes = sizeof(elf_section_header) + sizeof(elf_section_header*) + 1;
static_assert(sizeof(elf_section_header) % alignof(elf_section_header*) == 0);

// data.sections[i] points at record i in either layout. data.in_progress gets one zeroed byte per
// header. Header 0 is stored here, so the reading loop starts at index 1.
[[nodiscard]] bool allocate_section_table(mox* handle, elf_file_data& data, const elf_section_header& zero) {
  const std::uint64_t count = data.section_count;
  elf_section_header* records = nullptr;
  if (count <= one_block_section_count) {
    // Most objects have a dozen sections or so: one request instead of three.
    auto* block = static_cast<std::uint8_t*>(mox_alloc_zeroed(handle, count * header_table_bytes));
    if (block == nullptr) return false;
    records = reinterpret_cast<elf_section_header*>(block);
    data.sections = reinterpret_cast<elf_section_header**>(block + count * sizeof(elf_section_header));
    data.in_progress = block + count * (sizeof(elf_section_header) + sizeof(elf_section_header*));
  } else {
    // Above 4096 headers the records, pointers and marks are three separate requests. The first
    // failure returns false and leaves the earlier requests as they were.
    records = pool_new_array<elf_section_header>(handle, count);
    if (records == nullptr) return false;
    data.sections = pool_new_array<elf_section_header*>(handle, count);
    if (data.sections == nullptr) return false;
    data.in_progress = static_cast<std::uint8_t*>(mox_alloc_zeroed(handle, count));
    if (data.in_progress == nullptr) return false;
  }
  for (std::uint64_t i = 0; i < count; ++i) data.sections[i] = &records[i];
  records[0] = zero;
  _mox_section_table_reserve(handle, count);
  return true;
}

// sh_link must always be a valid index. sh_info is checked only when it is one: when SHF_INFO_LINK
// is set or for REL and RELA sections. For example, with 5 headers an sh_link of 5 is refused,
// while a PROGBITS sh_info of 99 passes.
[[nodiscard]] bool links_in_range(const elf_section_header& header, std::uint32_t count) {
  if (header.sh_link >= count) return false;
  const bool info_is_index =
      (header.sh_flags & SHF_INFO_LINK) != 0 || header.sh_type == SHT_RELA || header.sh_type == SHT_REL;
  // Returns false only when sh_info is an index and lies past the end of the table.
  return !(info_is_index && header.sh_info >= count);
}

void check_paged_layout(mox* handle, const elf_section_header& header, const elf_target_params& params) {
  // Files without program headers are not paged to begin with, and relocatable objects are most.
  if ((handle->flags & MOX_PAGED) == 0) return;
  // Only allocated sections with file contents constrain the layout: empty sections, unallocated
  // sections and NOBITS sections are skipped.
  if (header.sh_size == 0 || (header.sh_flags & SHF_ALLOC) == 0 || header.sh_type == SHT_NOBITS) return;
  // An address and offset that are not congruent modulo the minimum page size cannot be mapped
  // page by page, so the file stops counting as paged. For example, with 4096, address 0x1010 and
  // offset 0x10 keep the flag, but offset 0x20 clears it. A minimum page size of 1 never clears
  // it.
  if (params.min_page_size != 0 && (std::uint64_t{header.sh_addr} - header.sh_offset) % params.min_page_size != 0)
    handle->flags &= ~MOX_PAGED;
}

// Files may hold hundreds of thousands of section headers, so their fields are read here rather
// than through the target's byte-order slots.
template <std::endian Order>
[[nodiscard]] std::uint32_t field32(const std::uint8_t* p) {
  std::uint32_t value = 0;
  // memcpy reads the four bytes without needing p to be aligned.
  std::memcpy(&value, p, sizeof value);
  // The value is swapped only when the file's order differs from the machine's. Because Order is a
  // template argument, this choice is made at compile time.
  return Order == std::endian::native ? value : __builtin_bswap32(value);
}

// The record starts with the ten fields at the file's width and in the file's order, so a header
// in the machine's own byte order is copied as it stands.
static_assert(offsetof(elf_section_header, sh_entsize) == 36 && offsetof(elf_section_header, section) == 40);

template <std::endian Order>
void decode_section_header(const std::uint8_t* p, elf_section_header& out) {
  // In native order the 40 file bytes fill sh_name through sh_entsize in one copy, which the
  // static_assert above makes valid.
  if constexpr (Order == std::endian::native) {
    std::memcpy(&out, p, ELF32_SECTION_HEADER_SIZE);
  } else {
    out.sh_name = field32<Order>(p);
    out.sh_type = field32<Order>(p + 4);
    out.sh_flags = field32<Order>(p + 8);
    out.sh_addr = field32<Order>(p + 12);
    out.sh_offset = field32<Order>(p + 16);
    out.sh_size = field32<Order>(p + 20);
    out.sh_link = field32<Order>(p + 24);
    out.sh_info = field32<Order>(p + 28);
    out.sh_addralign = field32<Order>(p + 32);
    out.sh_entsize = field32<Order>(p + 36);
  }
  // The two pointers lie past the 40 copied bytes, so every decode clears them explicitly. Without
  // this, a reused record could keep pointers from earlier use.
  out.section = nullptr;
  out.contents = nullptr;
}

// Headers are read this many at a time: one read per block instead of one per header.
constexpr std::uint32_t headers_per_block = 400;

// Decodes and checks the first `count` headers of `block`, which start at index `first`.
template <std::endian Order>
[[nodiscard]] elf_step take_section_headers_in(mox* handle, elf_file_data& data, const std::uint8_t* block,
                                               std::uint32_t first, std::uint32_t count) {
  const elf_target_params& params = *elf_params(handle);
  // The size is the same for every header of the block: asked once, not once a header.
  const std::uint64_t file_size = mox_file_size_limit(handle);
  const std::uint32_t section_count = data.section_count;
  // headers is shifted by first, so k indexes both the block and the table from the same zero.
  elf_section_header* const* headers = data.sections + first;
  for (std::uint32_t k = 0; k < count; ++k) {
    elf_section_header& header = *headers[k];
    decode_section_header<Order>(block + k * ELF32_SECTION_HEADER_SIZE, header);
    // The three-argument check skips NOBITS sections itself.
    elf_check_section_extent(handle, header, file_size);
    // The first bad link refuses the file. Headers after it in the block are left undecoded.
    if (!links_in_range(header, section_count)) return elf_step::refuse;
    // These two marks are only ever set here, never cleared.
    if (header.sh_type == SHT_GROUP) data.has_group_headers = true;
    if (header.sh_type == SHT_SYMTAB_SHNDX) data.has_shndx_headers = true;
    check_paged_layout(handle, header, params);
  }
  return elf_step::ok;
}

// The byte order is tested once per block, and the loop then runs in a decoder built for that
// order.
[[nodiscard]] elf_step take_section_headers(mox* handle, elf_file_data& data, const std::uint8_t* block,
                                            std::uint32_t first, std::uint32_t count) {
  if (handle->target->header_order == MOX_BIG_ENDIAN)
    return take_section_headers_in<std::endian::big>(handle, data, block, first, count);
  return take_section_headers_in<std::endian::little>(handle, data, block, first, count);
}

[[nodiscard]] elf_step read_section_headers(mox* handle, elf_file_data& data, const elf_section_header& zero) {
  if (!allocate_section_table(handle, data, zero)) return elf_step::give_up;
  // One block is 400 × 40 = 16000 bytes, on the stack.
  std::array<std::uint8_t, headers_per_block * ELF32_SECTION_HEADER_SIZE> block;
  // Blocks start at header 1, because header 0 was already placed by allocate_section_table. For
  // 1000 headers the blocks start at 1, 401 and 801, and ask for 400, 400 and 199 headers.
  for (std::uint32_t first = 1; first < data.section_count; first += headers_per_block) {
    const std::uint32_t wanted = std::min(headers_per_block, data.section_count - first);
    // The read continues from the position left by read_header_zero, the start of header 1.
    const std::int64_t got = mox_read(block.data(), std::uint64_t{wanted} * ELF32_SECTION_HEADER_SIZE, handle);
    // The headers before a short read are checked as if read one by one, so a bad one still
    // refuses the file before the missing one gives up.
    const auto whole = static_cast<std::uint32_t>(got > 0 ? got / ELF32_SECTION_HEADER_SIZE : 0);
    if (const elf_step s = take_section_headers(handle, data, block.data(), first, whole); s != elf_step::ok) return s;
    if (whole < wanted) return elf_step::give_up;
  }
  const std::uint32_t names = data.header.e_shstrndx;
  // Index 0 also fails this test, because header 0 is never a string table. A zero or out-of-range
  // index is therefore reported as corrupt.
  if (names >= data.section_count || data.sections[names]->sh_type != SHT_STRTAB) {
    // Resetting the index to 0 makes make_sections build no sections, while the file is still
    // recognised.
    data.header.e_shstrndx = 0;
    elf_warn_damage(handle, elf_damage::corrupt_string_index);
  }
  return elf_step::ok;
}

[[nodiscard]] bool reaches_outside(const elf_program_header& header, std::uint64_t file_size) {
  // An empty segment is never counted as reaching outside the file, whatever its offset.
  if (header.p_filesz == 0) return false;
  return !range_fits(header.p_offset, header.p_filesz, file_size);
}

// With no known file size nothing bounds the count, so the last header is read before allocating.
[[nodiscard]] bool last_program_header_present(mox* handle, const elf_file_header& header) {
  std::array<std::uint8_t, ELF32_PROGRAM_HEADER_SIZE> raw{};
  // e_phnum is at least 1 here, because read_program_headers returns early on zero, so subtracting
  // 1 cannot wrap.
  const std::uint64_t last = header.e_phoff + std::uint64_t{header.e_phnum - 1} * ELF32_PROGRAM_HEADER_SIZE;
  return elf_seek_to(handle, last) && elf_read_record(handle, raw);
}

[[nodiscard]] bool read_program_header_array(mox* handle, elf_file_data& data) {
  const elf_file_header& header = data.header;
  // The extra read happens only when the file size is unknown. A known size was already checked
  // against the count by read_program_headers.
  if (mox_file_size_limit(handle) == 0 && !last_program_header_present(handle, header)) return false;
  data.program_headers =
      pool_new_array<elf_program_header>(handle, header.e_phnum);
  // Records are then read one after another from e_phoff.
  if (data.program_headers == nullptr || !elf_seek_to(handle, header.e_phoff)) return false;
  for (std::uint32_t i = 0; i < header.e_phnum; ++i) {
    std::array<std::uint8_t, ELF32_PROGRAM_HEADER_SIZE> raw{};
    if (!elf_read_record(handle, raw)) return false;
    elf_decode_program_header(raw, *handle->target, data.program_headers[i]);
  }
  return true;
}

[[nodiscard]] elf_step read_program_headers(mox* handle, elf_file_data& data) {
  const elf_file_header& header = data.header;
  if (header.e_phnum == 0) return elf_step::ok;
  const std::uint64_t file_size = mox_file_size_limit(handle);
  // A known file size bounds the count. For example, 4095 headers need 4095 × 32 = 131040 bytes,
  // and a smaller file is refused before any allocation.
  if (file_size != 0 && header.e_phnum > file_size / ELF32_PROGRAM_HEADER_SIZE) return elf_step::refuse;
  if (!read_program_header_array(handle, data)) return elf_step::give_up;
  bool outside = false;
  for (std::uint32_t i = 0; i < header.e_phnum; ++i) {
    elf_program_header& segment = data.program_headers[i];
    if (segment.p_align != 0 && !std::has_single_bit(segment.p_align)) {
      // ~x + 1 is -x, and x & -x keeps only the lowest set bit. An alignment of 12 becomes 4 and
      // one of 24 becomes 8. A zero alignment is left alone and does not warn.
      segment.p_align &= ~segment.p_align + 1;
      elf_warn_damage(handle, elf_damage::bad_program_alignment);
    }
    outside = outside || reaches_outside(segment, file_size);
  }
  // Dynamic symbols are rebuilt only for files with neither e_shoff nor a name index, and only if
  // no segment reaches past the end of the file.
  if (outside || header.e_shoff != 0 || header.e_shstrndx != 0) return elf_step::ok;
  for (std::uint32_t i = 0; i < header.e_phnum; ++i) {
    const elf_program_header& segment = data.program_headers[i];
    // Only the first PT_DYNAMIC segment is used; the function returns on reaching it.
    if (segment.p_type != PT_DYNAMIC) continue;
    // An empty dynamic segment is accepted without rebuilding anything.
    if (segment.p_filesz == 0) return elf_step::ok;
    const bool rebuilt = elf_rebuild_dynamic_symbols(handle, &segment, data.program_headers, header.e_phnum, file_size);
    return rebuilt ? elf_step::ok : elf_step::give_up;
  }
  return elf_step::ok;
}

[[nodiscard]] elf_step make_sections(mox* handle, elf_file_data& data) {
  // No section table, or a name index of 0 (including one reset by read_section_headers), means no
  // sections are made, and this is not an error.
  if (data.header.e_shstrndx == 0 || data.header.e_shoff < ELF32_FILE_HEADER_SIZE) return elf_step::ok;
  if (!elf_process_headers_in_order(handle)) return elf_step::give_up;
  // A failure while processing headers gives up, while a failure to finish the links between
  // sections refuses the file.
  return elf_finish_section_links(handle) ? elf_step::ok : elf_step::refuse;
}

// Relocations against debugging information are debugging information themselves. The list is
// walked directly: a call through the visitor for each section would cost more than the check.
void mark_debugging_relocations(mox* handle) {
  // This runs after make_sections, so a target header's section pointer is set if a section was
  // made for it.
  for (mox_section* section = handle->sections; section != nullptr; section = section->next) {
    const elf_section_header& own = *elf_section_data(section)->this_hdr;
    // Only REL and RELA sections that name a target section through sh_info are considered.
    if ((own.sh_type != SHT_REL && own.sh_type != SHT_RELA) || own.sh_info == 0) continue;
    const elf_section_header* target = elf_header_at(handle, own.sh_info);
    // The target must have a section and that section must already be marked as debugging
    // information. One pass is made over the list.
    if (target != nullptr && target->section != nullptr && (target->section->flags & MOX_SEC_DEBUGGING) != 0)
      section->flags |= MOX_SEC_DEBUGGING;
  }
}

[[nodiscard]] elf_step read_tables(mox* handle, elf_file_data& data) {
  // This is the same test header_plausible uses for the presence of a section table.
  if (data.header.e_shoff >= ELF32_FILE_HEADER_SIZE) {
    elf_section_header zero{};
    if (const elf_step s = read_header_zero(handle, data, zero); s != elf_step::ok) return s;
    if (data.section_count != 0) {
      if (const elf_step s = read_section_headers(handle, data, zero); s != elf_step::ok) return s;
    }
  }
  // A name table index is refused when there is no section table for it to point into.
  if (data.section_count == 0 && data.header.e_shstrndx != 0) return elf_step::refuse;
  return read_program_headers(handle, data);
}

[[nodiscard]] mox_cleanup_fn finish(elf_step s) {
  // Only refuse returns the refusal cleanup. give_up returns nullptr, so a read or allocation
  // failure is not reported as a wrong format.
  if (s == elf_step::refuse) return elf_refuse();
  return nullptr;
}

// The steps run in a fixed order: header checks, handle flags, architecture, tables, sections,
// target hook, then entry address and debugging marks. Any failing step stops the sequence.
[[nodiscard]] mox_cleanup_fn recognise_with_header(mox* handle) {
  elf_file_data& data = *elf_data(handle);
  const elf_target_params& params = *elf_params(handle);
  if (!header_plausible(data.header, params)) return elf_refuse();
  set_handle_flags(handle, data.header);
  if (const elf_step s = set_default_architecture(handle, data.header, params); s != elf_step::ok) return finish(s);
  if (const elf_step s = read_tables(handle, data); s != elf_step::ok) return finish(s);
  if (const elf_step s = make_sections(handle, data); s != elf_step::ok) return finish(s);
  // A target hook that returns false refuses the file even after all sections have been made.
  if (params.object_hook != nullptr && !params.object_hook(handle)) return elf_refuse();
  // The entry address is recorded only once everything else has succeeded.
  handle->entry_address = data.header.e_entry;
  mark_debugging_relocations(handle);
  return generic_noop_cleanup;
}

}  // namespace

// Field offsets follow the ELF32 file header layout. Multi-byte fields go through the target's
// byte-order slots, and the 16 identification bytes are copied unchanged.
void elf_decode_file_header(std::span<const std::uint8_t, ELF32_FILE_HEADER_SIZE> raw, const mox_target& target,
                            elf_file_header& out) {
  const std::uint8_t* p = raw.data();
  std::memcpy(out.e_ident.data(), p, out.e_ident.size());
  out.e_type = static_cast<std::uint16_t>(target.header_get16(p + 16));
  out.e_machine = static_cast<std::uint16_t>(target.header_get16(p + 18));
  out.e_version = static_cast<std::uint32_t>(target.header_get32(p + 20));
  out.e_entry = target.header_get32(p + 24);
  out.e_phoff = target.header_get32(p + 28);
  out.e_shoff = target.header_get32(p + 32);
  out.e_flags = static_cast<std::uint32_t>(target.header_get32(p + 36));
  out.e_ehsize = static_cast<std::uint32_t>(target.header_get16(p + 40));
  out.e_phentsize = static_cast<std::uint32_t>(target.header_get16(p + 42));
  out.e_phnum = static_cast<std::uint32_t>(target.header_get16(p + 44));
  out.e_shentsize = static_cast<std::uint32_t>(target.header_get16(p + 46));
  out.e_shnum = static_cast<std::uint32_t>(target.header_get16(p + 48));
  out.e_shstrndx = static_cast<std::uint32_t>(target.header_get16(p + 50));
}

void elf_decode_section_header(std::span<const std::uint8_t, ELF32_SECTION_HEADER_SIZE> raw, const mox_target& target,
                               elf_section_header& out) {
  if (target.header_order == MOX_BIG_ENDIAN)
    decode_section_header<std::endian::big>(raw.data(), out);
  else
    decode_section_header<std::endian::little>(raw.data(), out);
}

// ELF32 places p_flags at offset 24, after p_memsz, and this decoder follows that order.
void elf_decode_program_header(std::span<const std::uint8_t, ELF32_PROGRAM_HEADER_SIZE> raw, const mox_target& target,
                               elf_program_header& out) {
  const std::uint8_t* p = raw.data();
  out.p_type = static_cast<std::uint32_t>(target.header_get32(p));
  out.p_offset = target.header_get32(p + 4);
  out.p_vaddr = target.header_get32(p + 8);
  out.p_paddr = target.header_get32(p + 12);
  out.p_filesz = target.header_get32(p + 16);
  out.p_memsz = target.header_get32(p + 20);
  out.p_flags = static_cast<std::uint32_t>(target.header_get32(p + 24));
  out.p_align = target.header_get32(p + 28);
}

void elf_warn_damage(mox* handle, elf_damage kind) {
  // One warning per file is enough to tell the user; the mark also keeps the file from being rewritten.
  if (handle->damage_warned) return;
  handle->damage_warned = 1;
  switch (kind) {
    case elf_damage::section_past_end:
      _mox_diagnostic("warning: %pB has a section extending past end of file", static_cast<void*>(handle));
      return;
    case elf_damage::corrupt_string_index:
      _mox_diagnostic("warning: %pB has a corrupt string table index", static_cast<void*>(handle));
      return;
    case elf_damage::bad_program_alignment:
      _mox_diagnostic("warning: %pB has a program header with invalid alignment", static_cast<void*>(handle));
      return;
  }
}

void elf_check_section_extent(mox* handle, const elf_section_header& header) {
  if (header.sh_type == SHT_NOBITS) return;
  elf_check_section_extent(handle, header, mox_file_size_limit(handle));
}

// A file size of 0 means the size is unknown, so nothing is checked.
void elf_check_section_extent(mox* handle, const elf_section_header& header, std::uint64_t file_size) {
  if (header.sh_type != SHT_NOBITS && file_size != 0 && !range_fits(header.sh_offset, header.sh_size, file_size))
    elf_warn_damage(handle, elf_damage::section_past_end);
}

bool elf_make_object_data(mox* handle) {
  auto* data = pool_new<elf_file_data>(handle);
  if (data == nullptr) return false;
  // Only the low six bits of target_id are kept; the generic value 44 stays 44.
  data->object_id = elf_params(handle)->target_id & 0x3F;
  handle->format_data = data;
  return true;
}

mox_cleanup_fn elf32_recognise_object(mox* handle) {
  std::array<std::uint8_t, ELF32_FILE_HEADER_SIZE> raw{};
  // A failed system call gives up with nullptr. Any other failed read, such as a file shorter than
  // 52 bytes, refuses the file as not ELF.
  if (!elf_read_record(handle, raw)) return mox_get_error() == MOX_ERR_SYSTEM_CALL ? nullptr : elf_refuse();
  if (!elf_identification_fits(raw, *handle->target)) return elf_refuse();
  // The object's format data must exist before the header can be decoded into elf_data(handle).
  if (!handle->target->create_as[MOX_FORMAT_OBJECT](handle)) return nullptr;
  elf_decode_file_header(raw, *handle->target, elf_data(handle)->header);
  return recognise_with_header(handle);
}

constexpr elf_class_sizes elf32_class_sizes = {
    .file_header_size = 52,
    .program_header_size = 32,
    .section_header_size = 40,
    .rel_size = 8,
    .rela_size = 12,
    .symbol_size = 16,
    .dynamic_size = 8,
    .hash_entry_size = 4,
    .internal_relocs_per_external = 1,
    .word_bits = 32,
    .log_file_align = 2,
    .elf_class = 1,
    .version = 1,
    .decode_symbol = elf_decode_symbol,
    .read_symbols = elf32_read_symbols,
};

// With machine_code 0 the generic targets neither give up on the architecture nor check EI_OSABI.
// A minimum page size of 1 means they never clear MOX_PAGED.
constexpr elf_target_params elf32_generic_params = {
    .architecture = MOX_ARCH_UNKNOWN,
    .target_id = 44,
    .target_os = 0,
    .machine_code = 0,
    .os_abi = 0,
    .max_page_size = 1,
    .min_page_size = 1,
    .common_page_size = 1,
    .segment_alignment = 0,
    .uses_rela_by_default = false,
    .info_to_howto = nullptr,
    .object_hook = nullptr,
    .section_from_header = elf_create_section_for_header,
    .section_flags = nullptr,
    .section_from_program_header = elf_create_segment_sections,
    .core_process_status = nullptr,
    .core_process_info = nullptr,
    .alternate_machine_1 = 0,
    .alternate_machine_2 = 0,
    .sizes = &elf32_class_sizes,
    .special_sections = nullptr,
    .attributes_section_type = SHT_ZOT_ATTRIBUTES,
    .sign_extend_addresses = false,
};

namespace {

// Runs only at compile time; it builds the generic target for one byte order and links it to its
// counterpart.
consteval mox_target elf32_endian_target(const char* name, mox_endian order, const mox_target* other) {
  mox_target t = elf32_target(name, order, &elf32_generic_params);
  t.alternative_target = other;
  return t;
}

}  // namespace

// The two generic vectors name each other as their alternative target.
constexpr mox_target elf32_little_vec = elf32_endian_target("elf32-little", MOX_LITTLE_ENDIAN, &elf32_big_vec);
constexpr mox_target elf32_big_vec = elf32_endian_target("elf32-big", MOX_BIG_ENDIAN, &elf32_little_vec);
// Both generic vectors are checked at compile time to have every slot filled and to make sections
// the way the hook does.
static_assert(all_slots_filled(elf32_little_vec) && all_slots_filled(elf32_big_vec));
static_assert(elf_sections_made_as_hook_makes_them(elf32_little_vec) &&
              elf_sections_made_as_hook_makes_them(elf32_big_vec));

}  // namespace libmox
