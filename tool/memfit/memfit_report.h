// The limits that apply to a file, and the human, JSON and comparison reports.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/memfit/device_table.h"
#include "tool/memfit/measure.h"

/// What the command line asks for.
struct memfit_settings {
  bool json = false;
  bool eeprom_image = false;
  bool diff = false;
  const device* mcu = nullptr;
  std::array<std::optional<std::uint64_t>, sized_region_count> sizes;  // --flash, --ram, --eeprom
  std::optional<double> fail_above;
};

/// The device sizes in force for one file, and where they came from.
struct device_limits {
  std::string name;        // empty when no device is named
  std::string source;      // "--mcu", "device note", "options", or empty when there are no limits
  std::array<std::optional<std::uint64_t>, sized_region_count> sizes;
};

/// Each size from its option when given, else from --mcu, else from the file's device note.
[[nodiscard]] device_limits resolve_limits(const memfit_settings& settings, const file_usage& usage);

/// `text` as a JSON string with its quotes; bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string json_quoted(std::string_view text);

/// The share of `size` that `used` is, in tenths of a percent, rounded half up.
[[nodiscard]] std::uint64_t tenths_of_percent(std::uint64_t used, std::uint64_t size);

/// A 20-character bar: one '#' per full 5% (at most 20), '.' for the rest.
[[nodiscard]] std::string usage_bar(std::uint64_t used, std::uint64_t size);

/// The regions shown for a file: flash, RAM and EEPROM always, the others when present.
[[nodiscard]] std::vector<region_kind> shown_regions(const file_usage& usage);

void print_human(const file_usage& usage, const device_limits& limits, bool first, bool eeprom_image);
void print_json(const std::vector<file_usage>& usages, const std::vector<device_limits>& limits);
void print_diff(const file_usage& old_usage, const file_usage& new_usage);
void print_json_diff(const file_usage& old_usage, const file_usage& new_usage);

/// Names on standard error every region above `percent` and says whether there was one.
[[nodiscard]] bool report_regions_above(const file_usage& usage, const device_limits& limits, double percent);
