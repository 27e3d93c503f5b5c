// Sorting sections into memory regions, and finding the device note among them.
#include "tool/memfit/measure.h"

#include <cstring>

#include "lib/mox.h"

using namespace libmox;

namespace {

// Where the AVR ELF convention puts each memory in one address space.
constexpr std::uint64_t ram_base = 0x800000;
constexpr std::uint64_t eeprom_base = 0x810000;
constexpr std::uint64_t fuse_base = 0x820000;
constexpr std::uint64_t lock_base = 0x830000;
constexpr std::uint64_t signature_base = 0x840000;
constexpr std::uint64_t signature_end = 0x850000;
// A note section is small; anything larger is not worth reading in search of one.
constexpr std::uint64_t note_size_limit = 4096;

bool starts_with(const char* name, const char* prefix) { return std::strncmp(name, prefix, std::strlen(prefix)) == 0; }

bool is_text_image(const mox* handle) {
  const mox_flavour flavour = handle->target->flavour;
  return flavour == MOX_FLAVOUR_IHEX || flavour == MOX_FLAVOUR_SREC || flavour == MOX_FLAVOUR_SYM ||
         flavour == MOX_FLAVOUR_TEKHEX;
}

void add_section(file_usage& usage, region_kind region, const mox_section* section) {
  region_use& use = usage.regions[region];
  use.present = true;
  use.used += section->size;
  use.sections.push_back({section->name, section->size});
}

void sort_by_address(file_usage& usage, const mox_section* section) {
  // .data's initial values are stored in flash at its load address, whatever its run address.
  if ((section->flags & MOX_SEC_HAS_CONTENTS) != 0 && section->lma < ram_base)
    add_section(usage, REGION_FLASH, section);
  const std::optional<region_kind> region = region_by_address(section->vma);
  if (region && *region != REGION_FLASH) add_section(usage, *region, section);
}

// The library's section model carries no ELF section type, so a note is recognised by its
// record layout: only a section that decodes as notes with an "AVR" type-1 record is taken.
bool might_hold_note(const mox_section* section) {
  constexpr mox_section_flags wanted = MOX_SEC_HAS_CONTENTS;
  constexpr mox_section_flags unwanted = MOX_SEC_ALLOCATED | MOX_SEC_DEBUGGING;
  return (section->flags & (wanted | unwanted)) == wanted && section->size >= 12 && section->size <= note_size_limit;
}

// Candidates are read on speculation, so one that cannot be read (a truncated debugging section,
// say) is passed over: the sizes come from the section table and stay right without it.
void read_note(mox* handle, mox_section* section, file_usage& usage) {
  std::uint8_t* contents = nullptr;
  if (!mox_malloc_and_get_section(handle, section, &contents)) {
    mox_set_error(MOX_ERR_NONE);
    return;
  }
  usage.note = find_avr_device_note(std::span<const std::uint8_t>(contents, section->size));
  mox_heap_free(contents);
}

}  // namespace

std::optional<region_kind> region_by_address(std::uint64_t address) {
  if (address < ram_base) return REGION_FLASH;
  if (address < eeprom_base) return REGION_RAM;
  if (address < fuse_base) return REGION_EEPROM;
  if (address < lock_base) return REGION_FUSE;
  if (address < signature_base) return REGION_LOCK;
  if (address < signature_end) return REGION_SIGNATURE;
  return std::nullopt;
}

std::vector<region_kind> regions_by_name(const char* name) {
  if (starts_with(name, ".data")) return {REGION_FLASH, REGION_RAM};
  if (starts_with(name, ".text") || starts_with(name, ".progmem") || starts_with(name, ".rodata"))
    return {REGION_FLASH};
  if (starts_with(name, ".bss") || starts_with(name, ".noinit")) return {REGION_RAM};
  if (starts_with(name, ".eeprom")) return {REGION_EEPROM};
  return {};
}

void measure_handle(mox* handle, bool eeprom_image, file_usage& out) {
  const bool linked = (handle->flags & (MOX_EXECUTABLE | MOX_DYNAMIC)) != 0;
  out.layout = is_text_image(handle) ? LAYOUT_IMAGE : linked ? LAYOUT_ADDRESS : LAYOUT_NAMES;
  for_each_section(handle, [&](mox* h, mox_section* section) {
    if (out.note == std::nullopt && might_hold_note(section)) read_note(h, section, out);
    if ((section->flags & MOX_SEC_ALLOCATED) == 0) return;
    if (out.layout == LAYOUT_IMAGE) {
      add_section(out, eeprom_image ? REGION_EEPROM : REGION_FLASH, section);
    } else if (out.layout == LAYOUT_ADDRESS) {
      sort_by_address(out, section);
    } else {
      for (const region_kind region : regions_by_name(section->name)) add_section(out, region, section);
    }
  });
}
