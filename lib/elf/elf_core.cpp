// ELF32 core files: recognition, sections made from program headers, note areas, and what the
// notes tell about the dead process.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#include "lib/core/bytes.h"
#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "lib/elf/elf_internal.h"

namespace libmox {
namespace {

// More program headers than this cannot be addressed from a 32-bit e_phoff.
constexpr std::uint64_t max_program_header_count = 76695844;

// Maps a failed step to the recogniser's answer: refuse becomes the wrong-format result, and
// anything else becomes nullptr, the hard-error result. Callers pass only steps other than ok.
[[nodiscard]] mox_cleanup_fn finish(elf_step s) { return s == elf_step::refuse ? elf_refuse() : nullptr; }

// A header fits when the machine matches and the type is ET_CORE with a program table of
// ELF32-sized entries. The OS/ABI byte is compared only when the target names both a machine code
// and an ABI.
[[nodiscard]] bool core_header_fits(const elf_file_header& header, const elf_target_params& params) {
  if (!elf_machine_matches(header, params)) return false;
  if (params.machine_code != 0 && params.os_abi != 0 && header.e_ident[7] != params.os_abi) return false;
  return header.e_phoff != 0 && header.e_type == ET_CORE && header.e_phentsize == ELF32_PROGRAM_HEADER_SIZE;
}

// Files with 65535 or more segments keep the real count in section header 0.
[[nodiscard]] elf_step read_extended_count(mox* handle, elf_file_header& header) {
  // Only the escape value 0xFFFF in e_phnum, with a section table present, sends us to section
  // header 0. Every other header passes unchanged.
  if (header.e_shoff == 0 || header.e_phnum != 0xFFFF) return elf_step::ok;
  // A section table that starts inside the file header cannot hold a real header 0.
  if (header.e_shoff < ELF32_FILE_HEADER_SIZE) return elf_step::refuse;
  std::array<std::uint8_t, ELF32_SECTION_HEADER_SIZE> raw{};
  if (!elf_seek_to(handle, header.e_shoff) || !elf_read_record(handle, raw)) return elf_step::give_up;
  elf_section_header zero{};
  elf_decode_section_header(raw, *handle->target, zero);
  elf_check_section_extent(handle, zero);
  // A zero sh_info leaves the escape value in e_phnum, and read_program_table then uses it as the
  // count.
  if (zero.sh_info != 0) header.e_phnum = zero.sh_info;
  return elf_step::ok;
}

[[nodiscard]] elf_step read_program_table(mox* handle, elf_file_data& data) {
  const elf_file_header& header = data.header;
  if (header.e_phnum > 1) {
    // Offset of the last entry. With e_phoff 52 and three 32-byte entries it is 52 + 2 * 32 = 116.
    const std::uint64_t last = header.e_phoff + (header.e_phnum - 1) * std::uint64_t{ELF32_PROGRAM_HEADER_SIZE};
    // A last offset that is not above the first means the sum wrapped, so the table cannot be
    // addressed.
    if (header.e_phnum > max_program_header_count || last <= header.e_phoff) return elf_step::refuse;
    // Reading the last header first proves the table is there before it is allocated.
    std::array<std::uint8_t, ELF32_PROGRAM_HEADER_SIZE> raw{};
    if (!elf_seek_to(handle, last) || !elf_read_record(handle, raw)) return elf_step::give_up;
  }
  // The loop below reads records one after another from here, relying on each read to advance the
  // file position.
  if (!elf_seek_to(handle, header.e_phoff)) return elf_step::refuse;
  if (header.e_phnum == 0) return elf_step::ok;
  // The entries live in the handle's pool, as long as the handle does.
  data.program_headers = pool_new_array<elf_program_header>(handle, header.e_phnum);
  if (data.program_headers == nullptr) return elf_step::give_up;
  for (std::uint32_t i = 0; i < header.e_phnum; ++i) {
    std::array<std::uint8_t, ELF32_PROGRAM_HEADER_SIZE> raw{};
    if (!elf_read_record(handle, raw)) return elf_step::give_up;
    elf_decode_program_header(raw, *handle->target, data.program_headers[i]);
  }
  return elf_step::ok;
}

[[nodiscard]] elf_step set_machine(mox* handle, const elf_target_params& params) {
  // An unknown architecture is fatal only for a target bound to a machine code. A generic target
  // goes on.
  if (!mox_arch_set(handle, params.architecture, 0) && params.machine_code != 0) return elf_step::give_up;
  // A hook that rejects the file makes the core count as another format rather than as an error.
  if (params.object_hook != nullptr && !params.object_hook(handle)) return elf_step::refuse;
  return elf_step::ok;
}

// A damaged core is still worth reporting, so a segment past the end only earns a warning.
void warn_segments_past_end(mox* handle, const elf_file_data& data) {
  const std::uint64_t file_size = mox_file_size_limit(handle);
  // A zero limit means the size is unknown, so nothing can be checked.
  if (file_size == 0) return;
  for (std::uint32_t i = 0; i < data.header.e_phnum; ++i) {
    const elf_program_header& segment = data.program_headers[i];
    // A segment with no file image cannot run past the end.
    if (segment.p_filesz == 0) continue;
    if (range_fits(segment.p_offset, segment.p_filesz, file_size)) continue;
    _mox_diagnostic("warning: %pB has a segment extending past end of file", static_cast<void*>(handle));
    handle->damage_warned = 1;
    // One warning per file is enough, so the scan stops at the first bad segment.
    return;
  }
}

[[nodiscard]] mox_cleanup_fn recognise_with_header(mox* handle) {
  elf_file_data& data = *elf_data(handle);
  const elf_target_params& params = *elf_params(handle);
  // This stops before anything past the header is read, so another recogniser can still try the
  // file.
  if (!core_header_fits(data.header, params)) return elf_refuse();
  if (const elf_step s = read_extended_count(handle, data.header); s != elf_step::ok) return finish(s);
  if (const elf_step s = read_program_table(handle, data); s != elf_step::ok) return finish(s);
  if (const elf_step s = set_machine(handle, params); s != elf_step::ok) return finish(s);
  const std::uint64_t file_size = mox_file_size_limit(handle);
  // Bounds the bytes that elf_scan_core_build_id may read across all loaded segments. A 1000-byte
  // file allows 2000 bytes, and an unknown size allows any amount.
  data.core->scan_budget = file_size == 0 ? ~std::uint64_t{0} : 2 * file_size;
  for (std::uint32_t i = 0; i < data.header.e_phnum; ++i)
    if (!elf_process_program_header(handle, &data.program_headers[i], i)) return nullptr;
  warn_segments_past_end(handle, data);
  handle->entry_address = data.header.e_entry;
  // Recognition succeeded, and nothing extra needs cleaning up later.
  return generic_noop_cleanup;
}

// Pairs a segment type with the stem of the section names made from it.
struct segment_type_name {
  std::uint32_t type;
  const char* name;
};

// Types missing here are left to the target's own hook in elf_process_program_header.
constexpr std::array<segment_type_name, 11> segment_type_names = {{
    {PT_NULL, "null"},
    {PT_LOAD, "load"},
    {PT_DYNAMIC, "dynamic"},
    {PT_INTERP, "interp"},
    {PT_NOTE, "note"},
    {PT_SHLIB, "shlib"},
    {PT_PHDR, "phdr"},
    {PT_ZOT_EH_FRAME, "eh_frame_hdr"},
    {PT_ZOT_STACK, "stack"},
    {PT_ZOT_RELRO, "relro"},
    {PT_ZOT_SFRAME, "sframe"},
}};
static_assert(segment_type_names.size() == 11);

// A linear lookup, where nullptr marks a type the table does not know.
[[nodiscard]] const char* segment_type_name_of(std::uint32_t type) {
  for (const segment_type_name& entry : segment_type_names)
    if (entry.type == type) return entry.name;
  return nullptr;
}

[[nodiscard]] const char* segment_section_name(mox* handle, const char* type_name, std::uint32_t index,
                                               const char* suffix) {
  // Stem, index and suffix run together, so type "load", index 3 and suffix "a" give "load3a".
  return pool_format_text(handle, "%s%d%s", type_name, static_cast<int>(index), suffix);
}

[[nodiscard]] mox_section* segment_section(mox* handle, const char* name, mox_section_flags flags, mox_vma vma,
                                           mox_vma lma, std::uint64_t size, std::uint64_t position) {
  // A failed name allocation falls through here as a failed section.
  if (name == nullptr) return nullptr;
  mox_section* section = mox_section_create(handle, name, flags);
  if (section == nullptr) return nullptr;
  // Addresses are divided by the octets per byte. The floor of 1 keeps a zero answer from dividing
  // by zero. With 2 octets per byte, vma 0x2000 becomes 0x1000.
  const unsigned octets = std::max(1U, mox_section_octets_per_byte(handle, section));
  section->vma = vma / octets;
  section->lma = lma / octets;
  section->size = size;
  section->file_pos = static_cast<mox_file_ptr>(position);
  return section;
}

// Charges bytes against the core's scan budget. A request larger than what remains is refused and
// leaves the budget untouched.
[[nodiscard]] bool spend(elf_core_data& core, std::uint64_t bytes) {
  if (bytes > core.scan_budget) return false;
  core.scan_budget -= bytes;
  return true;
}

[[nodiscard]] bool same_bytes(const elf_build_id* a, const elf_build_id* b) {
  // Sizes are compared first, so memcmp never reads past the shorter identifier.
  return a->size == b->size && std::memcmp(a->bytes, b->bytes, a->size) == 0;
}

}  // namespace

bool elf_make_core_data(mox* handle) {
  // The core handle first gets the object data, which holds the header and program table, and then
  // the core record that the note handlers fill in.
  if (!handle->target->create_as[MOX_FORMAT_OBJECT](handle)) return false;
  auto* core = pool_new<elf_core_data>(handle);
  if (core == nullptr) return false;
  elf_data(handle)->core = core;
  return true;
}

mox_cleanup_fn elf32_recognise_core(mox* handle) {
  std::array<std::uint8_t, ELF32_FILE_HEADER_SIZE> raw{};
  // A short read that is not a system-call failure means the file is too small to be ELF. That is
  // a wrong format, not an error.
  if (!elf_read_record(handle, raw)) return mox_get_error() == MOX_ERR_SYSTEM_CALL ? nullptr : elf_refuse();
  // raw[5] is the ELF data-encoding byte, and it must agree with the target's byte order.
  if (!elf_has_magic(raw) || !elf_byte_order_fits(raw[5], handle->target->data_order)) return elf_refuse();
  // Data for the handle is made only after the cheap checks pass, and failing to make it is a hard
  // error.
  if (!handle->target->create_as[MOX_FORMAT_CORE](handle)) return nullptr;
  elf_decode_file_header(raw, *handle->target, elf_data(handle)->header);
  return recognise_with_header(handle);
}

bool elf_process_program_header(mox* handle, elf_program_header* header, std::uint32_t index) {
  const char* type_name = segment_type_name_of(header->p_type);
  // Types outside the table become sections through the target's hook, with "proc" as the stem.
  if (type_name == nullptr) return elf_params(handle)->section_from_program_header(handle, header, index, "proc");
  // Loaded segments are scanned only until one yields an identifier. Once build_identifier is set,
  // later segments skip the scan, and a failed scan does not fail the header.
  if (header->p_type == PT_LOAD && handle->format == MOX_FORMAT_CORE && handle->build_identifier == nullptr)
    (void)elf_scan_core_build_id(handle, header->p_offset);
  if (!elf_create_segment_sections(handle, header, index, type_name)) return false;
  // Only note segments have their contents walked, and only after their sections exist.
  if (header->p_type != PT_NOTE) return true;
  return elf_load_note_area(handle, header->p_offset, header->p_filesz, header->p_align);
}

bool elf_create_segment_sections(mox* handle, elf_program_header* header, std::uint32_t index, const char* type_name) {
  // A segment with both a file image and a zero-filled rest is split into "a" and "b" parts;
  // otherwise the bare name is kept. For index 3, memsz 0x3000 with filesz 0x1000 gives "load3a"
  // and "load3b", while filesz 0 gives only "load3".
  const bool split = header->p_memsz > 0 && header->p_filesz > 0 && header->p_memsz > header->p_filesz;
  const bool load = header->p_type == PT_LOAD;
  const bool code = load && (header->p_flags & PF_X) != 0;
  // A segment without write permission marks its sections read-only, whether it is loaded or not.
  const mox_section_flags read_only = (header->p_flags & PF_W) == 0 ? MOX_SEC_READ_ONLY : MOX_SEC_NO_FLAGS;
  if (header->p_filesz > 0) {
    mox_section_flags flags = MOX_SEC_HAS_CONTENTS | read_only;
    // Only loadable segments are allocated and loaded, and executable ones are also marked as
    // code.
    if (load) flags |= MOX_SEC_ALLOCATED | MOX_SEC_LOADED | (code ? MOX_SEC_CODE : MOX_SEC_NO_FLAGS);
    mox_section* section = segment_section(handle, segment_section_name(handle, type_name, index, split ? "a" : ""),
                                           flags, header->p_vaddr, header->p_paddr, header->p_filesz, header->p_offset);
    if (section == nullptr) return false;
    section->align_log2 = mox_log2_ceil(header->p_align);
  }
  // Nothing lies beyond the file image, so no second section is needed.
  if (header->p_memsz <= header->p_filesz) return true;
  mox_section_flags flags = read_only;
  // The tail is allocated but neither loaded nor given contents, since it exists only in memory.
  if (load) flags |= MOX_SEC_ALLOCATED | (code ? MOX_SEC_CODE : MOX_SEC_NO_FLAGS);
  const mox_vma start = header->p_vaddr + header->p_filesz;
  mox_section* section = segment_section(handle, segment_section_name(handle, type_name, index, split ? "b" : ""),
                                         flags, start, header->p_paddr + header->p_filesz,
                                         header->p_memsz - header->p_filesz, header->p_offset + header->p_filesz);
  if (section == nullptr) return false;
  // The part without contents starts where the file image ends, which may be less aligned.
  const std::uint64_t lowest_bit = start & (~start + 1);
  // The smaller of that bit and p_align is used, and start 0 falls back to p_align. With start
  // 0x1234 and p_align 0x1000 the alignment is 4 bytes.
  section->align_log2 = mox_log2_ceil(lowest_bit == 0 || lowest_bit > header->p_align ? header->p_align : lowest_bit);
  return true;
}

bool elf_load_note_area(mox* handle, std::uint64_t offset, std::uint64_t size, std::uint64_t alignment) {
  // An empty area has nothing to walk, and a size of all ones would make size + 1 wrap to 0.
  if (size == 0 || size == ~std::uint64_t{0}) return true;
  if (!elf_seek_to(handle, offset)) return false;
  // One byte more than the area, so that a name running to its end is still terminated.
  auto* buffer = static_cast<std::uint8_t*>(_mox_read_new_buffer(handle, size + 1, size));
  if (buffer == nullptr) return false;
  buffer[size] = 0;
  // Text that the note handlers keep goes through pool_copy_text, because this buffer is freed
  // right after the walk.
  const bool walked = elf_walk_notes(handle, buffer, size, offset, alignment);
  mox_heap_free(buffer);
  return walked;
}

// An executable mapped into the dead process carries its notes, and so its build identifier,
// at the start of its first loaded segment.
bool elf_scan_core_build_id(mox* handle, std::uint64_t offset) {
  // Every read here is paid for from the scan budget that recognise_with_header set, so many
  // loaded segments cannot make this read without bound.
  elf_core_data& core = *elf_core(handle);
  std::array<std::uint8_t, ELF32_FILE_HEADER_SIZE> raw{};
  if (!spend(core, raw.size()) || !elf_seek_to(handle, offset) || !elf_read_record(handle, raw)) return false;
  // The segment must start with an ELF identification this target accepts, or no identifier is
  // looked for.
  if (!elf_identification_fits(raw, *handle->target)) return false;
  elf_file_header header{};
  elf_decode_file_header(raw, *handle->target, header);
  if (header.e_phentsize != ELF32_PROGRAM_HEADER_SIZE || header.e_phnum == 0) return false;
  // Program header offsets in the mapped image count from its start, so each one is added to the
  // segment's file offset. The loop ends as soon as a note sets build_identifier.
  for (std::uint32_t i = 0; i < header.e_phnum && handle->build_identifier == nullptr; ++i) {
    std::array<std::uint8_t, ELF32_PROGRAM_HEADER_SIZE> record{};
    if (!spend(core, record.size()) ||
        !elf_seek_to(handle, offset + header.e_phoff + std::uint64_t{i} * ELF32_PROGRAM_HEADER_SIZE) ||
        !elf_read_record(handle, record))
      return false;
    elf_program_header segment{};
    elf_decode_program_header(record, *handle->target, segment);
    // Only a non-empty note segment can hold the identifier.
    if (segment.p_type != PT_NOTE || segment.p_filesz == 0) continue;
    // A note area is charged in full before it is read.
    if (!spend(core, segment.p_filesz) || !elf_load_note_area(handle, offset + segment.p_offset, segment.p_filesz, segment.p_align)) return false;
  }
  // True only when some note in this image set the identifier.
  return handle->build_identifier != nullptr;
}

// These three accessors give nullptr or 0 when the handle has no core record.
const char* elf_core_command(mox* handle) {
  const elf_core_data* core = elf_core(handle);
  return core == nullptr ? nullptr : core->command;
}

int elf_core_signal(mox* handle) {
  const elf_core_data* core = elf_core(handle);
  return core == nullptr ? 0 : core->signal;
}

int elf_core_pid(mox* handle) {
  const elf_core_data* core = elf_core(handle);
  return core == nullptr ? 0 : core->pid;
}

bool elf_core_matches_executable(mox* core, mox* executable) {
  // Handles of different targets cannot be compared, so a system-call error is set and the answer
  // is no.
  if (core->target != executable->target) {
    mox_set_error(MOX_ERR_SYSTEM_CALL);
    return false;
  }
  const auto* core_id = static_cast<const elf_build_id*>(core->build_identifier);
  const auto* executable_id = static_cast<const elf_build_id*>(executable->build_identifier);
  // Equal identifiers settle the match. Different or missing identifiers fall through to the name
  // test.
  if (core_id != nullptr && executable_id != nullptr && same_bytes(core_id, executable_id)) return true;
  const elf_core_data* record = elf_core(core);
  // With no program name recorded, nothing contradicts the executable, so it is accepted.
  if (record == nullptr || record->program == nullptr) return true;
  const char* name = executable->file_name == nullptr ? "" : executable->file_name;
  const char* slash = std::strrchr(name, '/');
  // Only the last path component is compared, so "/usr/bin/ls" matches program "ls".
  const char* base = slash == nullptr ? name : slash + 1;
  return std::strcmp(record->program, base) == 0;
}

}  // namespace libmox
