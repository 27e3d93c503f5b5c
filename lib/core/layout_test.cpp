// The places of the public records' fields that programs read in place. A program built against
// the headers reads them at these offsets without a call (mox.hpp and for_each_section read a
// handle's name, format and sections and each section's fields; a program fills mox_stat_info
// itself), and a library whose fields moved would hand it other fields without a word: the ABI
// number cannot tell, as it is fixed. So these places change only together with the shared
// library's version, MOX_SOVERSION in the top CMakeLists.txt; the assertions below name the
// version they hold for. Fields behind the frozen part of mox and mox_section are the library's
// own and may change freely.
#include <cstddef>

#include "mox/mox.h"

namespace libmox {
namespace {

static_assert(MOX_SOVERSION == 2, "a new shared library version: check the places below and write them anew");
static_assert(sizeof(void*) == 8, "the places below are those of 64-bit targets");

static_assert(offsetof(mox, file_name) == 0);
static_assert(offsetof(mox, sections) == 8);
static_assert(offsetof(mox, containing_archive) == 16);
static_assert(offsetof(mox, user_data) == 24);
static_assert(offsetof(mox, flags) == 32);
static_assert(offsetof(mox, section_count) == 36);
static_assert(offsetof(mox, format) == 40 && sizeof(mox::format) == 1);
static_assert(offsetof(mox, direction) == 41 && sizeof(mox::direction) == 1);

static_assert(offsetof(mox_section, name) == 0);
static_assert(offsetof(mox_section, next) == 8);
static_assert(offsetof(mox_section, flags) == 16);
static_assert(offsetof(mox_section, vma) == 24);
static_assert(offsetof(mox_section, lma) == 32);
static_assert(offsetof(mox_section, size) == 40);

static_assert(offsetof(mox_symbol, owner) == 0);
static_assert(offsetof(mox_symbol, name) == 8);
static_assert(offsetof(mox_symbol, value) == 16);
static_assert(offsetof(mox_symbol, flags) == 24);
static_assert(offsetof(mox_symbol, section) == 32);
static_assert(offsetof(mox_symbol, user_data) == 40);
static_assert(sizeof(mox_symbol) == 48);

// Records a program allocates and the library fills: their size is frozen too.
static_assert(offsetof(mox_stat_info, size) == 0);
static_assert(offsetof(mox_stat_info, mtime) == 8);
static_assert(offsetof(mox_stat_info, uid) == 16);
static_assert(offsetof(mox_stat_info, gid) == 24);
static_assert(offsetof(mox_stat_info, mode) == 32);
static_assert(sizeof(mox_stat_info) == 40);
static_assert(offsetof(mox_link_info, message) == 0);
static_assert(sizeof(mox_link_info) == 8);
static_assert(offsetof(mox_symbol_info, value) == 0);
static_assert(offsetof(mox_symbol_info, type) == 8);
static_assert(offsetof(mox_symbol_info, name) == 16);
static_assert(sizeof(mox_symbol_info) == 24);

static_assert(offsetof(mox_avr_device_info, flash_start) == 0);
static_assert(offsetof(mox_avr_device_info, flash_size) == 4);
static_assert(offsetof(mox_avr_device_info, sram_start) == 8);
static_assert(offsetof(mox_avr_device_info, sram_size) == 12);
static_assert(offsetof(mox_avr_device_info, eeprom_start) == 16);
static_assert(offsetof(mox_avr_device_info, eeprom_size) == 20);
static_assert(offsetof(mox_avr_device_info, name) == 24);

static_assert(offsetof(mox_arch_entry, word_bits) == 0);
static_assert(offsetof(mox_arch_entry, address_bits) == 4);
static_assert(offsetof(mox_arch_entry, byte_bits) == 8);
static_assert(offsetof(mox_arch_entry, architecture) == 12);
static_assert(offsetof(mox_arch_entry, machine) == 16);
static_assert(offsetof(mox_arch_entry, architecture_name) == 24);
static_assert(offsetof(mox_arch_entry, display_name) == 32);
static_assert(offsetof(mox_arch_entry, section_alignment) == 40);
static_assert(offsetof(mox_arch_entry, is_default) == 44);
static_assert(offsetof(mox_arch_entry, compatible) == 48);
static_assert(offsetof(mox_arch_entry, scan) == 56);
static_assert(offsetof(mox_arch_entry, fill) == 64);
static_assert(offsetof(mox_arch_entry, next) == 72);
static_assert(offsetof(mox_arch_entry, max_reloc_offset) == 80);

}  // namespace
}  // namespace libmox
