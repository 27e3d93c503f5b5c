// The devices memfit knows by name, read from the table compiled into the program, and what a
// program's device note says about its device.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace memfit {

struct device {
  std::string name;
  std::uint64_t flash = 0;
  std::uint64_t ram = 0;
  std::uint64_t eeprom = 0;
  std::string family;
  std::uint64_t ram_start = 0;  // the data-space address of the first SRAM byte
};

/// A board: its device, and the bytes at the top of flash that the bootloader it ships with takes.
struct board {
  std::string name;
  const device* mcu = nullptr;
  std::uint64_t boot_size = 0;
  std::string source;  // where the boot size comes from
};

/// What is wrong with one line of a table.
struct table_problem {
  int line = 0;
  std::string reason;
};

/// Every well-formed line of `text`; each line that is not becomes one problem. Blank lines and
/// lines starting with '#' are skipped.
[[nodiscard]] std::vector<device> parse_device_table(std::string_view text, std::vector<table_problem>& problems);

/// Every well-formed line of a board table whose device is in `devices` and whose bootloader is
/// smaller than that device's flash; each other line becomes one problem.
[[nodiscard]] std::vector<board> parse_board_table(std::string_view text, const std::vector<device>& devices,
                                                   std::vector<table_problem>& problems);

/// The compiled-in tables.
[[nodiscard]] const std::vector<device>& builtin_devices();
[[nodiscard]] const std::vector<board>& builtin_boards();

/// The board whose name matches ignoring case, or null.
[[nodiscard]] const board* find_board(const std::vector<board>& boards, std::string_view name);

/// Whether `name` matches `pattern`, ignoring case: a shell pattern when it has *, ? or [, else
/// any part of the name.
[[nodiscard]] bool name_matches(std::string_view name, const std::string& pattern);

/// Whether two device or board names are the same, ignoring case.
[[nodiscard]] bool same_name(std::string_view a, std::string_view b);

/// The entry whose name matches ignoring case, or null.
[[nodiscard]] const device* find_device(const std::vector<device>& devices, std::string_view name);

/// Up to `count` names nearest to `name` by edit distance, nearest first, table order on ties.
[[nodiscard]] std::vector<std::string> closest_device_names(const std::vector<device>& devices, std::string_view name,
                                                            std::size_t count);

/// One line of --list-devices: a device, or a board with its device and bootloader.
struct device_row {
  std::string name, flash, ram, ram_start, eeprom, kind;
};
[[nodiscard]] device_row device_row_of(const device& entry);
[[nodiscard]] device_row board_row_of(const board& entry);
void print_device_list(std::ostream& out, const std::vector<device_row>& rows);

/// What AVR start-up files record about their device (the library's mox_avr_device_info, as
/// far as memfit uses it). A zero size means no such memory.
struct avr_device_note {
  std::uint32_t flash_size = 0;
  std::uint32_t ram_size = 0;
  std::uint32_t eeprom_size = 0;
  std::string name;
  std::uint32_t ram_start = 0;
};

/// Why the note's figures cannot describe a real device (flash of 0 or above 8 MiB, SRAM or
/// EEPROM past the end of their 64 KiB address space), or empty when they can.
[[nodiscard]] std::string implausible_note_reason(const avr_device_note& note);

}  // namespace memfit
