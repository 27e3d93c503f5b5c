// ELF section groups and link-order partners: who belongs to which group under which signature.
#include <algorithm>
#include <cstring>

#include "lib/core/bytes.h"
#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "lib/elf/elf_internal.h"

namespace libmox {
namespace {

[[nodiscard]] const char* group_signature(mox* handle, const elf_section_header& group) {
  elf_file_data& data = *elf_data(handle);
  const elf_section_header* symtab = elf_header_at(handle, group.sh_link);
  if (symtab == nullptr || symtab->sh_type != SHT_SYMTAB) return nullptr;
  if (!elf_process_section_header(handle, group.sh_link) || data.symtab_index == 0) return nullptr;
  elf_symbol symbol{};
  std::uint8_t raw[ELF32_SYMBOL_SIZE];
  std::uint8_t shndx[4];
  if (mox_elf_get_elf_syms(handle, &data.symtab_header, 1, group.sh_info, &symbol, raw, shndx) == nullptr)
    return nullptr;
  if (symbol.st_name != 0) return elf_lookup_string(handle, data.symtab_header.sh_link, symbol.st_name);
  const elf_section_header* named = elf_header_at(handle, symbol.st_shndx);
  if ((symbol.st_info & 0xF) == 3 && named != nullptr && named->sh_name != 0) return elf_section_header_name(handle, *named);
  return "";
}

struct group_walk {
  std::uint32_t index;
  mox_section* group;
  const char* signature;
  mox_section* previous;
};

void report_invalid_entry(mox* handle, std::uint32_t member, std::uint32_t group) {
  _mox_diagnostic("%pB: invalid entry (%#x) in group [%u]", static_cast<void*>(handle), member, group);
}

// Adds a member to the group's circular list; false when the group's signature cannot be found.
[[nodiscard]] bool accept_member(mox* handle, group_walk& walk, mox_section* member) {
  elf_section_info& info = *elf_section_data(member);
  elf_section_info& group_info = *elf_section_data(walk.group);
  if (walk.previous == nullptr) {
    walk.signature = group_signature(handle, *elf_header_at(handle, walk.index));
    if (walk.signature == nullptr) return false;
    info.group.next_in_group = member;
    group_info.group.next_in_group = member;
    group_info.group.group_name = walk.signature;
  } else {
    elf_section_info& previous = *elf_section_data(walk.previous);
    info.group.next_in_group = previous.group.next_in_group;
    previous.group.next_in_group = member;
  }
  info.this_hdr->sh_flags |= SHF_GROUP;
  info.group.group_name = walk.signature;
  info.group_section = walk.group;
  walk.previous = member;
  return true;
}

// Handles one word of a group's member list; false ends the group's walk as failed.
[[nodiscard]] bool visit_member(mox* handle, group_walk& walk, std::uint32_t member_index) {
  elf_section_header* member = elf_header_at(handle, member_index);
  if (member_index == 0 || member == nullptr || member->sh_type == SHT_GROUP) {
    report_invalid_entry(handle, member_index, walk.index);
    return true;
  }
  if (member->section == nullptr) {
    member->sh_flags |= SHF_GROUP;
    if (member->sh_type != SHT_REL && member->sh_type != SHT_RELA) {
      const char* name = elf_section_header_name(handle, *member);
      _mox_diagnostic("%pB: unexpected type (%#x) section `%s' in group [%u]", static_cast<void*>(handle),
                      member->sh_type, name == nullptr ? "" : name, walk.index);
    }
    return true;
  }
  elf_section_info& info = *elf_section_data(member->section);
  if (info.group_section == walk.group) {
    info.this_hdr->sh_flags |= SHF_GROUP;
    member->sh_flags |= SHF_GROUP;
  } else if (info.group_section != nullptr) {
    report_invalid_entry(handle, member_index, walk.index);
  } else {
    member->sh_flags |= SHF_GROUP;
    return accept_member(handle, walk, member->section);
  }
  return true;
}

[[nodiscard]] bool group_header_sound(const elf_section_header& header) {
  return header.sh_size >= 4 && header.sh_entsize == 4 && header.sh_size % 4 == 0 && header.section != nullptr;
}

[[nodiscard]] bool build_group(mox* handle, std::uint32_t index) {
  elf_section_header& header = *elf_header_at(handle, index);
  bool ok = true;
  if (!group_header_sound(header)) {
    _mox_diagnostic("%pB: section group entry number %u is corrupt", static_cast<void*>(handle), index);
    ok = false;
  }
  if (header.sh_size <= 4 || header.section == nullptr) return ok;
  std::uint8_t* contents = nullptr;
  if (!mox_malloc_and_get_section(handle, header.section, &contents)) {
    _mox_diagnostic("%pB: could not read contents of group [%u]", static_cast<void*>(handle), index);
    return false;
  }
  // A compressed group presented decompressed may deliver fewer words than its header says, or none.
  const std::uint64_t words = contents == nullptr ? 0 : _mox_section_read_limit(handle, header.section) / 4;
  if (words == 0) return ok;
  group_walk walk{index, header.section, nullptr, nullptr};
  const mox_target& target = *handle->target;
  // Members are linked from the last word down, so the list ends up in file order.
  for (std::uint64_t word = words; word-- > 1;) {
    const auto member = static_cast<std::uint32_t>(target.header_get32(contents + word * 4));
    if (!visit_member(handle, walk, member)) {
      mox_heap_free(contents);
      return false;
    }
  }
  if ((target.header_get32(contents) & 1) != 0) header.section->flags |= MOX_SEC_LINK_ONCE;
  mox_heap_free(contents);
  return ok;
}

void link_ordered_section(mox* handle, mox_section* section, bool& ok) {
  elf_section_info& info = *elf_section_data(section);
  if ((info.this_hdr->sh_flags & SHF_LINK_ORDER) == 0) return;
  info.linked_to = nullptr;
  const std::uint32_t link = info.this_hdr->sh_link;
  if (link == 0) return;
  const elf_section_header* partner = elf_header_at(handle, link);
  if (partner != nullptr && partner->section != nullptr) {
    info.linked_to = partner->section;
    return;
  }
  _mox_diagnostic("%pB: sh_link [%d] in section `%pA' is incorrect", static_cast<void*>(handle),
                  static_cast<int>(link), static_cast<void*>(section));
  ok = false;
}

// The list is walked here directly: a call through the visitor for each of tens of thousands
// of sections costs more than the check itself.
void link_ordered_sections(mox* handle, bool& ok) {
  for (mox_section* section = handle->sections; section != nullptr; section = section->next)
    link_ordered_section(handle, section, ok);
}

}  // namespace

bool elf_finish_section_links(mox* handle) {
  bool ok = true;
  link_ordered_sections(handle, ok);
  const elf_file_data& data = *elf_data(handle);
  // Most objects have no groups: the table was seen whole when it was read, so it is not walked again.
  if (!data.has_group_headers) return ok;
  for (std::uint32_t i = 1; i < data.section_count; ++i)
    if (data.sections[i]->sh_type == SHT_GROUP && !build_group(handle, i)) ok = false;
  return ok;
}

}  // namespace libmox
