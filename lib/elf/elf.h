// The three ELF32 target vectors: "elf32-avr" (the default), "elf32-little" and "elf32-big".
#pragma once

#include "lib/core/target.h"

namespace libmox {

extern const mox_target elf32_avr_vec;
extern const mox_target elf32_little_vec;
extern const mox_target elf32_big_vec;

}  // namespace libmox
