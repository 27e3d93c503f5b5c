// Architectures and machines: the unknown entry and the AVR chain.
#pragma once

#include <cstdint>

#include "mox/mox.h"

namespace libmox {

struct mox;
struct mox_section;

[[nodiscard]] bool generic_arch_scan(const mox_arch_entry* entry, const char* text);
[[nodiscard]] const mox_arch_entry* generic_arch_compatible(const mox_arch_entry* a, const mox_arch_entry* b);

}  // namespace libmox
