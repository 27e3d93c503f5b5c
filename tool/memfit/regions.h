// The memory regions files are placed in and judged against, and tables kept one entry per region.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace memfit {

enum class region_kind : std::uint8_t { flash, ram, eeprom, fuse, lock, signature };
inline constexpr std::size_t region_count = 6;
inline constexpr std::array<region_kind, region_count> all_regions = {region_kind::flash,  region_kind::ram,
                                                                      region_kind::eeprom, region_kind::fuse,
                                                                      region_kind::lock,   region_kind::signature};

/// One region of the one address space of AVR programs and images.
struct region_info {
  const char* name;
  std::uint64_t base;  // where the region starts; it ends where the next starts, the last at 0x850000
  std::uint64_t end;
  /// A device has a size for it (flash, RAM, EEPROM): always shown, judged when the size is known.
  bool sized;
};

inline constexpr std::array<region_info, region_count> avr_regions = {{
    {"flash", 0x0, 0x800000, true},
    {"ram", 0x800000, 0x810000, true},
    {"eeprom", 0x810000, 0x820000, true},
    {"fuse", 0x820000, 0x830000, false},
    {"lock", 0x830000, 0x840000, false},
    {"signature", 0x840000, 0x850000, false},
}};

[[nodiscard]] constexpr const region_info& info_of(region_kind region) {
  return avr_regions[static_cast<std::size_t>(region)];
}
[[nodiscard]] constexpr const char* region_name(region_kind region) { return info_of(region).name; }
/// How many bytes of the address space the region spans: the most a device can have of it.
[[nodiscard]] constexpr std::uint64_t window_size(region_kind region) {
  return info_of(region).end - info_of(region).base;
}

/// The region a byte at `address` of the address space lies in, if any.
[[nodiscard]] std::optional<region_kind> region_by_address(std::uint64_t address);
/// The region of that name ("flash", "ram", ...), if any.
[[nodiscard]] std::optional<region_kind> region_named(std::string_view name);

/// One `T` per region, indexed by the region: the one container the stages keep figures in.
template <class T>
struct per_region {
  std::array<T, region_count> values{};

  [[nodiscard]] T& operator[](region_kind region) { return values[static_cast<std::size_t>(region)]; }
  [[nodiscard]] const T& operator[](region_kind region) const { return values[static_cast<std::size_t>(region)]; }
  void fill(const T& value) { values.fill(value); }
  [[nodiscard]] auto begin() { return values.begin(); }
  [[nodiscard]] auto end() { return values.end(); }
  [[nodiscard]] auto begin() const { return values.begin(); }
  [[nodiscard]] auto end() const { return values.end(); }
};

}  // namespace memfit
