// What the command line asks memfit for: one record that the driver fills and every stage reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tool/memfit/device_table.h"
#include "tool/memfit/numbers.h"
#include "tool/memfit/regions.h"

namespace memfit {

/// The report written: a table for a person, JSON for programs, Markdown for a pull request, or
/// one HTML page.
enum class report_format : std::uint8_t { table, json, markdown, html };
inline constexpr std::array<const char*, 4> report_format_names = {"human", "json", "markdown", "html"};

/// How the table shows figures to a person at a terminal.
struct report_style {
  bool colour = false;       // over the limit red, above --warn-above yellow; growth red, shrinkage green
  bool human_sizes = false;  // 31.4 KiB instead of 32154
};

/// How many symbols or members --symbols and --by-member list when no count is given.
inline constexpr std::size_t default_list_count = 10;

struct memfit_settings {
  report_format format = report_format::table;
  bool eeprom_image = false;
  bool diff = false;
  const device* mcu = nullptr;
  const board* chosen_board = nullptr;
  per_region<std::optional<std::uint64_t>> sizes;  // --flash, --ram, --eeprom
  std::optional<std::uint64_t> boot_size;          // --boot-size
  std::optional<std::string> list_devices;         // --list-devices, its pattern
  std::optional<typed_number> fail_above;
  std::optional<typed_number> warn_above;
  std::optional<std::size_t> symbols;    // --symbols: how many symbols to list per region
  std::optional<std::size_t> by_member;  // --by-member: an archive as a whole, listing this many members
  report_style style;
  per_region<std::optional<std::uint64_t>> max_growth;  // --max-growth, per region
};

}  // namespace memfit
