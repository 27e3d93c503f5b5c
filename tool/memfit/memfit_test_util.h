// Test-only helpers shared by memfit's unit tests: handles closed on scope exit and a made-up program.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/mox.h"
#include "tool/memfit/place.h"

namespace memfit::test_util {

struct handle_closer {
  void operator()(libmox::mox* handle) const { static_cast<void>(libmox::mox_close(handle)); }
};
using handle_ptr = std::unique_ptr<libmox::mox, handle_closer>;

/// A linked program for a 32 KiB device: flash bytes at [first, end), RAM bytes from 0x100.
inline file_usage program(std::uint64_t first, std::uint64_t end, std::uint64_t ram_bytes) {
  file_usage usage;
  usage.file = "p.elf";
  settle_spans({{first, end}}, usage.regions[region_kind::flash]);
  usage.regions[region_kind::flash].sections.push_back({".text", end - first});
  settle_spans({{0x100, 0x100 + ram_bytes}}, usage.regions[region_kind::ram]);
  usage.regions[region_kind::ram].sections.push_back({".bss", ram_bytes});
  return usage;
}

}  // namespace memfit::test_util
