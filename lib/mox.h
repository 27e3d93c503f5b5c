// The object-file access library as its clients see it.
#pragma once

#include "lib/archive/archive.h"
#include "lib/core/arch.h"
#include "lib/core/bytes.h"
#include "lib/core/error.h"
#include "lib/core/handle.h"
#include "lib/core/output.h"
#include "lib/core/recognise.h"
#include "lib/core/section.h"
#include "lib/core/registry.h"
#include "lib/core/target.h"

// ---- AVR device information ----------------------------------------------------------------
#include <cstdint>

namespace libmox {

/// The device-information note ("AVR", type 1) that AVR start-up files put into objects and
/// programs: where each memory starts and how large it is, as the file gives them (unchecked),
/// and the device's name, empty when the note's string table names none. Pool memory.
struct mox_avr_device_info {
  std::uint32_t flash_start;
  std::uint32_t flash_size;
  std::uint32_t sram_start;
  std::uint32_t sram_size;
  std::uint32_t eeprom_start;
  std::uint32_t eeprom_size;
  const char* name;
};

/// The first such note of a recognised ELF object or program, or null when it has none.
[[nodiscard]] const mox_avr_device_info* mox_avr_device_info_of(const mox* handle);

}  // namespace libmox
// ---- end of AVR device information ---------------------------------------------------------
