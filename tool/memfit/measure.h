// How many bytes of each memory region a program, object or image uses, section by section.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tool/memfit/device_limits.h"

namespace libmox {
struct mox;
}

enum region_kind : std::uint8_t { REGION_FLASH, REGION_RAM, REGION_EEPROM, REGION_FUSE, REGION_LOCK, REGION_SIGNATURE };
inline constexpr std::size_t region_count = 6;
/// Flash, RAM and EEPROM have device limits and are always shown; the rest only when present.
inline constexpr std::size_t sized_region_count = 3;
inline constexpr std::array<const char*, region_count> region_names = {"flash",  "ram",  "eeprom",
                                                                       "fuse",   "lock", "signature"};

/// How sections were sorted into regions.
enum layout_kind : std::uint8_t {
  LAYOUT_ADDRESS,  // a linked program: by load and run address
  LAYOUT_NAMES,    // a relocatable object: no addresses yet, so by section name
  LAYOUT_IMAGE,    // a hex or S-record image: every byte goes to one region
};

struct section_use {
  std::string name;
  std::uint64_t bytes = 0;
};

struct region_use {
  std::uint64_t used = 0;
  bool present = false;  // some section falls in the region, even an empty one
  std::vector<section_use> sections;
};

struct file_usage {
  std::string file;
  layout_kind layout = LAYOUT_ADDRESS;
  std::array<region_use, region_count> regions;
  std::optional<avr_device_note> note;
};

/// The region a section of a linked program belongs to by its run address, if any.
[[nodiscard]] std::optional<region_kind> region_by_address(std::uint64_t address);

/// The regions a section of an object counts to by its name: .data counts twice, its initial
/// values in flash and the variables in RAM.
[[nodiscard]] std::vector<region_kind> regions_by_name(const char* name);

/// Sorts a recognised handle's sections into regions and reads its device note. An image counts
/// to EEPROM instead of flash when `eeprom_image` is set.
void measure_handle(libmox::mox* handle, bool eeprom_image, file_usage& out);
