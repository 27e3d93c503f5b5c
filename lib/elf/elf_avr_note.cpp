// The device-information note of AVR programs and start-up objects: kept by the note walk of
// object handles, and handed to clients through mox_avr_device_info_of.
#include <cstring>

#include "lib/core/bytes.h"
#include "lib/elf/elf_internal.h"
#include "lib/mox.h"

namespace libmox {
namespace {

// Six words of memory starts and sizes (flash, SRAM, EEPROM), then the byte length of the
// offset table, whose first entry is the name's offset in the string table after it.
constexpr std::uint64_t descriptor_fixed_bytes = 28;
constexpr std::uint64_t offset_table_at = 24;
constexpr std::uint64_t name_offset_at = 28;
constexpr std::uint64_t smallest_offset_table = 8;

[[nodiscard]] std::uint32_t word_at(const mox* handle, const elf_note& note, std::uint64_t offset) {
  return static_cast<std::uint32_t>(handle->target->data_get32(note.desc + offset));
}

// The name is optional: a damaged string table still leaves the sizes usable, so every failure
// here gives the empty name.
[[nodiscard]] const char* device_name(mox* handle, const elf_note& note) {
  static const char no_name[] = "";
  if (note.desc_size < name_offset_at + 4) return no_name;
  const std::uint32_t table_bytes = word_at(handle, note, offset_table_at);
  if (table_bytes < smallest_offset_table || !range_fits(offset_table_at, table_bytes, note.desc_size)) return no_name;
  const std::uint64_t strings = offset_table_at + table_bytes;
  const std::uint32_t name_offset = word_at(handle, note, name_offset_at);
  if (!range_fits(strings, name_offset, note.desc_size)) return no_name;
  const auto* start = note.desc + strings + name_offset;
  const void* end = std::memchr(start, 0, note.desc_size - strings - name_offset);
  if (end == nullptr) return no_name;
  const auto length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - start);
  auto* copy = static_cast<char*>(mox_alloc(handle, length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, start, length + 1);
  return copy;
}

}  // namespace

bool elf_keep_avr_device_note(mox* handle, const elf_note& note) {
  elf_file_data& data = *elf_data(handle);
  // The first note is the start-up file's; a descriptor too short for the sizes is passed over.
  if (data.avr_device_info != nullptr || note.desc_size < descriptor_fixed_bytes) return true;
  auto* info = pool_new<mox_avr_device_info>(handle);
  if (info == nullptr) return false;
  info->flash_start = word_at(handle, note, 0);
  info->flash_size = word_at(handle, note, 4);
  info->sram_start = word_at(handle, note, 8);
  info->sram_size = word_at(handle, note, 12);
  info->eeprom_start = word_at(handle, note, 16);
  info->eeprom_size = word_at(handle, note, 20);
  info->name = device_name(handle, note);
  if (info->name == nullptr) return false;
  data.avr_device_info = info;
  return true;
}

const mox_avr_device_info* mox_avr_device_info_of(const mox* handle) {
  if (handle == nullptr || handle->target->flavour != MOX_FLAVOUR_ELF || handle->format != MOX_FORMAT_OBJECT)
    return nullptr;
  const elf_file_data* data = elf_data(handle);
  return data != nullptr ? data->avr_device_info : nullptr;
}

}  // namespace libmox
