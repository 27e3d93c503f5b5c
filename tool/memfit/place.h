// Placing a file's sections and image bytes in the memory regions, with the device note the library kept.
#pragma once

#include <cstdint>
#include <vector>

#include "tool/memfit/usage.h"

namespace libmox {
struct mox;
struct mox_section;
}  // namespace libmox

namespace memfit {

/// How one file is placed.
struct place_options {
  /// An image's bytes below RAM count to EEPROM instead of flash (an .eep file).
  bool eeprom_image = false;
};

/// Sorts a recognised handle's sections into regions and reads its device note: a linked program
/// by address, an object by section name, an image byte by byte. False, with the library's error
/// set, when the common symbols of an object cannot be read.
[[nodiscard]] bool place_handle(libmox::mox* handle, const place_options& options, file_usage& out);

/// The regions a section of an object counts to by its name and flags, as the AVR linker
/// scripts would place it: .data and .rodata count twice, their initial values in flash and the
/// variables in RAM.
[[nodiscard]] std::vector<region_kind> regions_by_name(const char* name, std::uint32_t flags);

/// Where a section of a linked program lies in the address space: at its load address in flash
/// when it has contents there, and at its run address unless that is in flash too.
[[nodiscard]] std::vector<std::uint64_t> linked_addresses(const libmox::mox_section* section);

/// Merges `spans` (in any order) into `use`: its used bytes, its merged spans and what overlaps.
void settle_spans(std::vector<address_span> spans, region_use& use);

}  // namespace memfit
