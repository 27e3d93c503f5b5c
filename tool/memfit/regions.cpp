// Finding regions by address and by name.
#include "tool/memfit/regions.h"

namespace memfit {

// The regions are half-open [base, end) and the signature region is the last in all_regions, so
// this check pins the highest accepted address: from 0x850000 up, region_by_address finds nothing.
static_assert(info_of(region_kind::signature).end == 0x850000, "the regions end where the AVR address space does");

// A linear scan of the six entries; because `end` is exclusive, 0x800000 falls in ram and not in
// flash.
std::optional<region_kind> region_by_address(std::uint64_t address) {
  for (const region_kind region : all_regions)
    if (address >= info_of(region).base && address < info_of(region).end) return region;
  return std::nullopt;
}

std::optional<region_kind> region_named(std::string_view name) {
  for (const region_kind region : all_regions)
    if (name == region_name(region)) return region;
  return std::nullopt;
}

}  // namespace memfit
