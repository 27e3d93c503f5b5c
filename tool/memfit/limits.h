// The limits in force for a file, where they come from, and the verdict of its use against them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tool/memfit/settings.h"
#include "tool/memfit/usage.h"

namespace memfit {

/// The device sizes in force for one file, and where they came from.
struct device_limits {
  std::string name;    // empty when no device is named
  std::string source;  // "--mcu", "device note", "options", or empty when there are no limits
  /// Bytes the device has of each region; none for a region without a known size (and always
  /// none for fuse, lock and signature).
  per_region<std::optional<std::uint64_t>> sizes;
  std::optional<std::uint64_t> ram_start;  // where SRAM starts in the data space, when known
  std::string board;                       // the --board name, or empty
  /// The bootloader's bytes at the top of flash; sizes[flash] is what is left for the program,
  /// and the bootloader starts there.
  std::uint64_t boot_size = 0;
  std::string problem;  // limits that cannot be applied (a bootloader as large as the flash)
};

/// Each size from its option when given, else from --mcu or --board, else from the file's device
/// note; then the bootloader's bytes are taken from the top of flash.
[[nodiscard]] device_limits resolve_limits(const memfit_settings& settings, const file_usage& usage);

/// Believes a file's device note only when its figures can describe a device (else drops it);
/// returns what the user should hear about it: a note set aside, or a device or size on the
/// command line that differs from the note's.
[[nodiscard]] std::vector<std::string> check_note(const memfit_settings& settings, file_usage& usage);

/// How a region stands: the worst the verdict says of it.
enum class region_state : std::uint8_t { within, warned, failed };

/// What the measured figures mean against the limits.
struct verdict {
  bool no_limits = false;             // nothing to check against: a gate cannot pass
  std::vector<std::string> notes;     // worth knowing, not a failure (bytes written twice)
  std::vector<std::string> failures;  // does not fit: over a limit, or bytes outside a region
  std::vector<std::string> warnings;  // above --warn-above
  per_region<region_state> states;
};

/// Weighs one file's use against its limits, the device's address ranges and the thresholds.
[[nodiscard]] verdict judge(const file_usage& usage, const device_limits& limits, const memfit_settings& settings);

/// "fits", "does not fit" or "no limits".
[[nodiscard]] const char* verdict_name(const verdict& judged);

}  // namespace memfit
