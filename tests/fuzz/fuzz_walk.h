// Fuzz-only helpers: drive a recognised handle through everything a report would touch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/mox.h"

namespace fuzz_walk {

// Section contents are read too, so that decompression and clipping at the file's end run.
inline void read_sections(libmox::mox* handle) {
  using namespace libmox;
  for_each_section(handle, [](mox* h, mox_section* section) {
    if ((section->flags & MOX_SEC_HAS_CONTENTS) == 0) return;
    std::uint8_t* contents = nullptr;
    if (mox_malloc_and_get_section(h, section, &contents)) mox_heap_free(contents);
  });
}

inline void read_symbols(libmox::mox* handle) {
  using namespace libmox;
  if ((handle->flags & MOX_HAS_SYMBOLS) == 0) return;
  const std::int64_t bound = handle->target->symbol_table_bound(handle);
  if (bound <= 0) return;
  std::vector<mox_symbol*> table(static_cast<std::size_t>(bound) / sizeof(mox_symbol*) + 1);
  const std::int64_t count = handle->target->read_symbol_table(handle, table.data());
  if (count < 0) return;
  // Every record handed out must be whole: owned by this handle, named, in a section, and the
  // table must end where the count says.
  if (static_cast<std::size_t>(count) >= table.size() || table[static_cast<std::size_t>(count)] != nullptr)
    __builtin_trap();
  std::size_t name_bytes = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    const mox_symbol* symbol = table[static_cast<std::size_t>(i)];
    if (symbol == nullptr || symbol->owner != handle || symbol->name == nullptr || symbol->section == nullptr ||
        symbol->section->name == nullptr)
      __builtin_trap();
    name_bytes += std::strlen(symbol->name) + std::strlen(symbol->section->name);
  }
  // The names are read in full, so that one running off its string table shows; keep the reads.
  asm volatile("" : : "r"(name_bytes) : "memory");
}

// Returns false when the library cannot be set up, which stops the run for good.
inline bool initialise_library() {
  static const bool initialised = libmox::mox_init_library() == libmox::MOX_ABI_VERSION;
  return initialised;
}

}  // namespace fuzz_walk
