// ELF notes: walking a note area, keeping what objects record in their notes, and handing the notes
// of core files to the parser of their owner.
#include <algorithm>
#include <array>
#include <cstring>

#include "lib/core/bytes.h"
#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "lib/elf/elf_internal.h"

namespace libmox {
namespace {

// Rounds value up to a multiple of alignment, which must be a power of two for the mask to work;
// for example, 13 with alignment 4 gives 16.
[[nodiscard]] std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// Returns null if the pool allocation fails; the memcpy is skipped for a zero size.
[[nodiscard]] const std::uint8_t* pool_copy(mox* handle, const std::uint8_t* bytes, std::uint64_t size) {
  auto* copy = static_cast<std::uint8_t*>(mox_alloc(handle, size));
  if (copy != nullptr && size != 0) std::memcpy(copy, bytes, size);
  return copy;
}

// Each stapsdt descriptor is copied into the pool and pushed onto the front of the handle's list,
// so the list ends up in the reverse of note order.
[[nodiscard]] bool keep_sdt_note(mox* handle, const elf_note& note) {
  auto* kept = pool_new<elf_sdt_note>(handle);
  if (kept == nullptr) return false;
  kept->bytes = pool_copy(handle, note.desc, note.desc_size);
  if (kept->bytes == nullptr) return false;
  kept->size = note.desc_size;
  elf_file_data& data = *elf_data(handle);
  kept->next = data.sdt_notes;
  data.sdt_notes = kept;
  return true;
}

// Name sizes count the terminating NUL, so "ZOT" is matched with a size of 4; notes that are not
// recognised are accepted and ignored.
[[nodiscard]] bool object_note(mox* handle, const elf_note& note) {
  if (note.name_size == 4 && std::memcmp(note.name, "ZOT", 4) == 0) return elf_zot_object_note(handle, note);
  if (note.name_size == 8 && std::memcmp(note.name, "stapsdt", 8) == 0 && note.type == 3)
    return keep_sdt_note(handle, note);
  if (note.name_size == 4 && std::memcmp(note.name, "AVR", 4) == 0 && note.type == 1)
    return elf_keep_avr_device_note(handle, note);
  return true;
}

struct core_note_owner {
  const char* prefix;
  std::size_t length;
  bool (*parse)(mox* handle, const elf_note& note);
};

// Searched from the end, so the empty prefix only takes what no named owner claims.
constexpr std::array<core_note_owner, 8> core_note_owners = {{
    {"", 0, elf_core_note_generic},
    {"FreeBSD", 7, elf_core_note_freebsd},
    {"NetBSD-CORE", 11, elf_core_note_netbsd},
    {"OpenBSD", 7, elf_core_note_openbsd},
    {"QNX", 3, elf_core_note_qnx},
    {"SPU/", 4, elf_core_note_spu},
    {"ZOT", 3, elf_zot_object_note},
    {"CORE", 4, elf_core_note_solaris},
}};
static_assert(core_note_owners.size() == 8);

// Owners are matched on name prefix only, so "CORE" also claims longer names that start with it;
// the empty prefix matches every name, so the generic parser gets whatever is left.
[[nodiscard]] bool core_note(mox* handle, const elf_note& note) {
  for (auto owner = core_note_owners.rbegin(); owner != core_note_owners.rend(); ++owner) {
    if (note.name_size < owner->length || std::memcmp(note.name, owner->prefix, owner->length) != 0) continue;
    return owner->parse(handle, note);
  }
  return true;
}

[[nodiscard]] bool dispatch_note(mox* handle, const elf_note& note) {
  if (handle->format == MOX_FORMAT_OBJECT) return object_note(handle, note);
  return core_note(handle, note);
}

}  // namespace

// Only type 3 is kept, and a later one replaces the handle's earlier build identifier; an empty
// descriptor counts as a failure.
bool elf_zot_object_note(mox* handle, const elf_note& note) {
  if (note.type != 3) return true;  // property lists (type 5) matter to the linker only
  if (note.desc_size == 0) return false;
  auto* id = pool_new<elf_build_id>(handle);
  if (id == nullptr) return false;
  id->bytes = pool_copy(handle, note.desc, note.desc_size);
  if (id->bytes == nullptr) return false;
  id->size = note.desc_size;
  handle->build_identifier = id;
  return true;
}

bool elf_walk_notes(mox* handle, const std::uint8_t* buffer, std::uint64_t size, std::uint64_t offset,
                    std::uint64_t alignment) {
  // An alignment below 4 is treated as 4, and anything other than 4 or 8 rejects the whole area.
  if (alignment < 4) alignment = 4;
  if (alignment != 4 && alignment != 8) return false;
  const mox_target& target = *handle->target;
  std::uint64_t position = 0;
  while (position < size) {
    // Each note begins with a 12-byte header holding the name size, the descriptor size and the
    // type.
    if (size - position < 12) return false;
    const std::uint8_t* p = buffer + position;
    elf_note note{};
    note.name_size = target.header_get32(p);
    note.desc_size = target.header_get32(p + 4);
    note.type = static_cast<std::uint32_t>(target.header_get32(p + 8));
    if (!range_fits(position + 12, note.name_size, size)) return false;
    // For example, at position 0 with a name size of 4 and alignment 4, the descriptor starts at
    // 16; a descriptor size of 20 then puts the next note at 36.
    const std::uint64_t desc_start = align_up(position + 12 + note.name_size, alignment);
    if (note.desc_size != 0 && !range_fits(desc_start, note.desc_size, size)) return false;
    note.name = p + 12;
    // The clamp keeps the pointer in bounds when an empty descriptor's aligned start falls past
    // the end.
    note.desc = buffer + std::min(desc_start, size);
    note.desc_pos = offset + desc_start;
    // For formats other than object and core, the walk stops after the first header without
    // dispatching it.
    if (handle->format != MOX_FORMAT_OBJECT && handle->format != MOX_FORMAT_CORE) return true;
    if (!dispatch_note(handle, note)) return false;
    // The next note follows the descriptor, itself placed after the padded header and name.
    position = desc_start + align_up(note.desc_size, alignment);
  }
  return true;
}

}  // namespace libmox
