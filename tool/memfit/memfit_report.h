// The limits that apply to a file, the verdict on it, and the human, JSON and comparison reports.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tool/memfit/device_table.h"
#include "tool/memfit/measure.h"

namespace memfit {

/// How the human report shows figures to a person at a terminal.
struct report_style {
  bool colour = false;       // over the limit red, above --warn-above yellow; growth red, shrinkage green
  bool human_sizes = false;  // 31.4 KiB instead of 32154
};

/// What the command line asks for.
struct memfit_settings {
  bool json = false;
  bool markdown = false;
  bool html = false;
  bool eeprom_image = false;
  bool diff = false;
  const device* mcu = nullptr;
  const board* chosen_board = nullptr;
  std::array<std::optional<std::uint64_t>, sized_region_count> sizes;  // --flash, --ram, --eeprom
  std::optional<std::uint64_t> boot_size;                              // --boot-size
  std::optional<std::string> list_devices;                             // --list-devices, its pattern
  std::optional<typed_number> fail_above;
  std::optional<typed_number> warn_above;
  std::optional<std::size_t> symbols;    // --symbols: how many symbols to list per region
  std::optional<std::size_t> by_member;  // --by-member: an archive as a whole, listing this many members
  report_style style;
  std::array<std::optional<std::uint64_t>, region_count> max_growth;  // --max-growth, per region
};

/// The device sizes in force for one file, and where they came from.
struct device_limits {
  std::string name;    // empty when no device is named
  std::string source;  // "--mcu", "device note", "options", or empty when there are no limits
  std::array<std::optional<std::uint64_t>, sized_region_count> sizes;
  std::optional<std::uint64_t> ram_start;  // where SRAM starts in the data space, when known
  std::string board;                       // the --board name, or empty
  /// The bootloader's bytes at the top of flash; sizes[REGION_FLASH] is what is left for the
  /// program, and the bootloader starts there.
  std::uint64_t boot_size = 0;
  std::string problem;  // limits that cannot be applied (a bootloader as large as the flash)
};

/// Each size from its option when given, else from --mcu or --board, else from the file's device
/// note; then the bootloader's bytes are taken from the top of flash.
[[nodiscard]] device_limits resolve_limits(const memfit_settings& settings, const file_usage& usage);

/// What the measured figures mean against the limits.
struct verdict {
  bool no_limits = false;              // nothing to check against: a gate cannot pass
  std::vector<std::string> notes;      // worth knowing, not a failure (bytes written twice)
  std::vector<std::string> failures;   // does not fit: over a limit, or bytes outside a region
  std::vector<std::string> warnings;   // above --warn-above
};

/// Weighs one file's use against its limits, the device's address ranges and the thresholds.
[[nodiscard]] verdict judge(const file_usage& usage, const device_limits& limits, const memfit_settings& settings);

/// The share as the reports write it: "3.8" for 3.8%.
[[nodiscard]] std::string percent_text(std::uint64_t used, std::uint64_t size);
/// The device and where its limits come from: "atmega328p (--mcu)".
[[nodiscard]] std::string device_text(const device_limits& limits);
/// The limit in force for a region; none for the regions without device sizes.
[[nodiscard]] std::optional<std::uint64_t> limit_of(const device_limits& limits, region_kind region);
/// "fits", "does not fit" or "no limits".
[[nodiscard]] const char* verdict_name(const verdict& judged);

/// Sections of one name summed, in order of first appearance.
[[nodiscard]] std::vector<section_use> merged_sections(const std::vector<section_use>& sections);

/// `text` safe for a terminal: control bytes and bytes that are not UTF-8 become \xNN.
[[nodiscard]] std::string shown_text(std::string_view text);

/// The share of `size` that `used` is, in tenths of a percent, rounded half up.
[[nodiscard]] std::uint64_t tenths_of_percent(std::uint64_t used, std::uint64_t size);

/// A 20-character bar: one '#' per full 5% (at most 20), '.' for the rest.
[[nodiscard]] std::string usage_bar(std::uint64_t used, std::uint64_t size);

/// The regions shown for a file: flash, RAM and EEPROM always, the others when present.
[[nodiscard]] std::vector<region_kind> shown_regions(const file_usage& usage);

/// A region's symbols as listed: the largest `listed`, then what the others and no symbol cover.
struct symbol_summary {
  std::vector<symbol_use> listed;
  std::size_t other_count = 0;
  std::uint64_t other_bytes = 0;
  std::uint64_t unattributed = 0;  // the region's bytes no sized symbol covers
};
[[nodiscard]] symbol_summary summarise_symbols(const region_use& use, std::size_t listed);

/// `symbols`, when set, lists that many symbols under each region in use.
void print_human(std::ostream& out, const file_usage& usage, const device_limits& limits, const verdict& judged,
                 bool first, bool eeprom_image, std::optional<std::size_t> symbols = std::nullopt,
                 const report_style& style = {});

/// Bytes as a count, or with `human_sizes` in B, KiB or MiB with one decimal (rounded half up).
[[nodiscard]] std::string size_text(std::uint64_t bytes, bool human_sizes);
/// One element of the JSON array, without the separator between elements.
void print_json_file(std::ostream& out, const file_usage& usage, const device_limits& limits, const verdict& judged,
                     std::optional<std::size_t> symbols = std::nullopt);
/// One line of --list-devices: a device, or a board with its device and bootloader.
struct device_row {
  std::string name, flash, ram, ram_start, eeprom, kind;
};
[[nodiscard]] device_row device_row_of(const device& entry);
[[nodiscard]] device_row board_row_of(const board& entry);
void print_device_list(std::ostream& out, const std::vector<device_row>& rows);

/// One line of a comparison: a region's or a section's bytes in the old and the new file.
struct diff_row {
  std::string name;
  std::uint64_t old_value = 0;
  std::uint64_t new_value = 0;
};

struct region_diff {
  region_kind region;
  diff_row total;
  std::vector<diff_row> sections;  // the old file's order, then those only the new one has
};

/// A symbol whose bytes in a region differ; 0 on the side that lacks it.
struct symbol_change {
  region_kind region;
  std::string name;
  std::uint64_t old_bytes = 0;
  std::uint64_t new_bytes = 0;
};

struct usage_diff {
  std::vector<region_diff> regions;
  std::vector<symbol_change> symbols;  // largest change first; empty unless symbols were measured
  bool identical = false;              // no region, section or symbol differs
};

[[nodiscard]] usage_diff compare_usage(const file_usage& old_usage, const file_usage& new_usage);
/// "added", "removed", "grown" or "shrunk".
[[nodiscard]] const char* change_word(const symbol_change& change);

/// --max-growth: the bytes each region may grow by, unset for no limit.
using growth_limits = std::array<std::optional<std::uint64_t>, region_count>;
/// A message for each region that grew by more than its limit allows.
[[nodiscard]] std::vector<std::string> growth_failures(const usage_diff& diff, const growth_limits& limits);

/// The two files of a comparison, and the device limits in force for the new one.
struct diff_sides {
  const file_usage& old_usage;
  const file_usage& new_usage;
  const device_limits& limits;
};
/// `text` for GitHub-flavoured Markdown, a table cell included: shown as it is, never as markup.
[[nodiscard]] std::string markdown_text(std::string_view text);

/// One file's report as Markdown, the verdict on its first line; sections and symbols are folded.
void print_markdown(std::ostream& out, const file_usage& usage, const device_limits& limits, const verdict& judged,
                    bool first, std::optional<std::size_t> symbols = std::nullopt);

/// `symbols`, when set, lists that many of the largest symbol changes.
void print_diff(std::ostream& out, const diff_sides& sides, std::optional<std::size_t> symbols = std::nullopt,
                const report_style& style = {});
void print_json_diff(std::ostream& out, const diff_sides& sides, std::optional<std::size_t> symbols = std::nullopt);
/// The comparison as Markdown for a pull request: the verdict on the new file (`judged`, with the
/// `growth` failures of --max-growth) first, the region table, the rest folded.
void print_markdown_diff(std::ostream& out, const diff_sides& sides, const verdict& judged,
                         const std::vector<std::string>& growth, std::optional<std::size_t> symbols = std::nullopt);

}  // namespace memfit
