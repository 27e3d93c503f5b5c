// ELF notes: walking a note area and keeping what objects record in their notes.
#include <algorithm>
#include <cstring>

#include "lib/core/bytes.h"
#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "lib/elf/elf_internal.h"

namespace libmox {
namespace {

[[nodiscard]] std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

[[nodiscard]] const std::uint8_t* pool_copy(mox* handle, const std::uint8_t* bytes, std::uint64_t size) {
  auto* copy = static_cast<std::uint8_t*>(mox_alloc(handle, size));
  if (copy != nullptr && size != 0) std::memcpy(copy, bytes, size);
  return copy;
}

struct elf_note {
  std::uint32_t type;
  std::uint64_t name_size;
  const std::uint8_t* name;
  std::uint64_t desc_size;
  const std::uint8_t* desc;
};

[[nodiscard]] bool zot_object_note(mox* handle, const elf_note& note) {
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

[[nodiscard]] bool object_note(mox* handle, const elf_note& note) {
  if (note.name_size == 4 && std::memcmp(note.name, "ZOT", 4) == 0) return zot_object_note(handle, note);
  if (note.name_size == 8 && std::memcmp(note.name, "stapsdt", 8) == 0 && note.type == 3)
    return keep_sdt_note(handle, note);
  return true;
}

}  // namespace

bool elf_walk_notes(mox* handle, const std::uint8_t* buffer, std::uint64_t size, std::uint64_t offset,
                    std::uint64_t alignment) {
  (void)offset;
  if (alignment < 4) alignment = 4;
  if (alignment != 4 && alignment != 8) return false;
  const mox_target& target = *handle->target;
  std::uint64_t position = 0;
  while (position < size) {
    if (size - position < 12) return false;
    const std::uint8_t* p = buffer + position;
    elf_note note{};
    note.name_size = target.header_get32(p);
    note.desc_size = target.header_get32(p + 4);
    note.type = static_cast<std::uint32_t>(target.header_get32(p + 8));
    if (!range_fits(position + 12, note.name_size, size)) return false;
    const std::uint64_t desc_start = align_up(position + 12 + note.name_size, alignment);
    if (note.desc_size != 0 && !range_fits(desc_start, note.desc_size, size)) return false;
    note.name = p + 12;
    note.desc = buffer + std::min(desc_start, size);
    if (handle->format != MOX_FORMAT_OBJECT) return true;
    if (!object_note(handle, note)) return false;
    position += 12 + align_up(note.name_size, alignment) + align_up(note.desc_size, alignment);
  }
  return true;
}

}  // namespace libmox
