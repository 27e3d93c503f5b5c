// Parsing, lookup, listing and near-miss suggestions over the device and board tables, and the
// plausibility of device notes.
#include "tool/memfit/device_table.h"

#include <fnmatch.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <set>

#include "device_table_text.h"
#include "tool/memfit/numbers.h"
#include "tool/memfit/regions.h"

namespace memfit {

namespace {

// The family field must equal one of these exactly, case included.
constexpr std::string_view known_families[] = {"megaAVR", "tinyAVR", "AVR-Dx", "USB"};
// Flash lies in its 8 MiB window of the address space, SRAM and EEPROM in 64 KiB each.
constexpr std::uint64_t flash_space = window_size(region_kind::flash);
constexpr std::uint64_t data_space = window_size(region_kind::ram);
// One bound, data_space, serves both the SRAM and EEPROM checks, which is only correct while their
// windows are equal.
static_assert(window_size(region_kind::eeprom) == data_space);

// Every tab separates two fields: "a\t\tb" gives three, the middle one empty, and an empty line
// gives one empty field.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

// Only lower-case letters and digits are allowed, so every stored device name is already lower
// case.
bool is_device_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// Whole decimal numbers only: a table entry such as "32K" or "0x800" is a typing slip to catch.
bool parse_bytes(std::string_view text, std::uint64_t& value) {
  // The leading-'0' check refuses "0" and "032". from_chars refuses signs, and the end check
  // refuses suffixes.
  if (text.empty() || text.front() == '0') return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

// The SRAM start is an address, so it is written in hex as the datasheets' memory maps show it.
bool parse_address(std::string_view text, std::uint64_t& value) {
  // Needs "0x" plus at least one hex digit (A-F in either case), and the value must be below
  // data_space.
  if (text.size() < 3 || text.substr(0, 2) != "0x") return false;
  const auto [end, error] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
  return error == std::errc{} && end == text.data() + text.size() && value < data_space;
}

// The reason a line is not an entry, or empty when `out` now holds it.
std::string parse_entry(std::string_view line, device& out) {
  // The fields are name, flash, sram, sram-start, eeprom and family. `out` may be partly written
  // when a reason is returned; parse_table then drops it.
  const std::vector<std::string_view> fields = split_fields(line);
  if (fields.size() != 6) return "expected 6 tab-separated fields, found " + std::to_string(fields.size());
  if (!is_device_name(fields[0])) return "name must be lower-case letters and digits";
  if (!parse_bytes(fields[1], out.flash)) return "flash is not a positive number of bytes";
  if (!parse_bytes(fields[2], out.ram)) return "sram is not a positive number of bytes";
  if (!parse_address(fields[3], out.ram_start)) return "sram-start is not a hex address below 0x10000";
  if (!parse_bytes(fields[4], out.eeprom)) return "eeprom is not a positive number of bytes";
  if (std::find(std::begin(known_families), std::end(known_families), fields[5]) == std::end(known_families))
    return "unknown family";
  // Example: a start of 0x100 with 2048 bytes ends at 0x900, well inside the data space.
  if (out.ram_start + out.ram > data_space) return "sram runs past the end of the data space";
  out.name = fields[0];
  out.family = fields[5];
  return {};
}

bool is_board_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The reason a line is not a board, or empty when `out` now holds it.
std::string parse_board(std::string_view line, const std::vector<device>& devices, board& out) {
  const std::vector<std::string_view> fields = split_fields(line);
  // The fields are board name, device name, boot size and the source of that size.
  if (fields.size() != 4) return "expected 4 tab-separated fields, found " + std::to_string(fields.size());
  if (!is_board_name(fields[0])) return "name must be lower-case letters, digits and dashes";
  const auto mcu = std::find_if(devices.begin(), devices.end(), [&](const device& d) { return d.name == fields[1]; });
  if (mcu == devices.end()) return "no device " + std::string(fields[1]) + " in the device table";
  std::uint64_t boot = 0;
  // Unlike the table sizes, a boot size of 0 is allowed; only decimal digits are taken.
  const auto [end, error] = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), boot);
  if (error != std::errc{} || end != fields[2].data() + fields[2].size()) return "boot is not a number of bytes";
  // Keeping boot below flash means chip.flash - boot_size in board_row_of cannot underflow.
  if (boot >= mcu->flash) return "boot leaves no flash for a program";
  if (fields[3].empty()) return "no source for the boot size";
  // out.mcu points into `devices`, so that vector must outlive the boards and never reallocate.
  // builtin_boards relies on the static builtin_devices for this.
  out = {std::string(fields[0]), &*mcu, boot, std::string(fields[3])};
  return {};
}

// Folds ASCII letters only.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The entry whose name is `name` in any case, or null.
template <class Entry>
const Entry* find_named(const std::vector<Entry>& entries, std::string_view name) {
  // Returns the first match in table order.
  for (const Entry& entry : entries)
    if (same_name(entry.name, name)) return &entry;
  return nullptr;
}

// Every line of a tab-separated table that `parse_line` takes as an entry; each line that it does
// not, or that names an entry a second time, becomes one problem. Blank lines and lines starting
// with '#' are skipped.
template <class Entry, class Parse>
std::vector<Entry> parse_table(std::string_view text, std::vector<table_problem>& problems, Parse parse_line) {
  std::vector<Entry> entries;
  std::set<std::string, std::less<>> names;
  // Counts every line, blank and '#' lines included and starting at 1, so each problem's number
  // matches its line in the text.
  int number = 0;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    // Text ending in '\n' is left empty and ends the loop, so no phantom final line is counted.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    ++number;
    if (line.empty() || line.front() == '#') continue;
    Entry entry;
    std::string reason = parse_line(line, entry);
    // The first entry for a name is kept and later ones are reported. Since both tables allow only
    // lower-case names, this exact comparison finds every duplicate that same_name would.
    if (reason.empty() && !names.insert(entry.name).second) reason = "second entry for " + entry.name;
    if (!reason.empty()) {
      problems.push_back({number, std::move(reason)});
      continue;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Levenshtein distance kept in one row, ignoring case: "atmega328" against "ATmega328P" is 1.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // `diagonal` carries the previous row's value at j - 1 before the loop overwrites it.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitution = diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<device> parse_device_table(std::string_view text, std::vector<table_problem>& problems) {
  return parse_table<device>(text, problems, parse_entry);
}

std::vector<board> parse_board_table(std::string_view text, const std::vector<device>& devices,
                                     std::vector<table_problem>& problems) {
  return parse_table<board>(text, problems,
                            [&devices](std::string_view line, board& out) { return parse_board(line, devices, out); });
}

const std::vector<board>& builtin_boards() {
  // Checked by the unit tests, as the device table is.
  static const std::vector<board> boards = [] {
    // Built once on the first call, and the problems are discarded. builtin_devices is built first
    // because the boards point into it.
    std::vector<table_problem> problems;
    return parse_board_table(board_table_text, builtin_devices(), problems);
  }();
  return boards;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

const board* find_board(const std::vector<board>& boards, std::string_view name) { return find_named(boards, name); }

// With '*', '?' or '[', the whole name must match the pattern, ignoring case. Otherwise the
// pattern is a case-insensitive substring, so "328" matches "atmega328p" and an empty pattern
// matches every name.
bool name_matches(std::string_view name, const std::string& pattern) {
  const std::string text(name);
  if (pattern.find_first_of("*?[") != std::string::npos)
    return fnmatch(pattern.c_str(), text.c_str(), FNM_CASEFOLD) == 0;
  std::string folded_name, folded_pattern;
  for (char c : text) folded_name += lower(c);
  for (char c : pattern) folded_pattern += lower(c);
  return folded_name.find(folded_pattern) != std::string::npos;
}

const std::vector<device>& builtin_devices() {
  // The table is checked by the unit tests, so problems cannot reach a released program.
  static const std::vector<device> devices = [] {
    std::vector<table_problem> problems;
    return parse_device_table(device_table_text, problems);
  }();
  return devices;
}

const device* find_device(const std::vector<device>& devices, std::string_view name) {
  return find_named(devices, name);
}

std::vector<std::string> closest_device_names(const std::vector<device>& devices, std::string_view name,
                                              std::size_t count) {
  std::vector<std::pair<std::size_t, std::size_t>> ranked;  // distance, table position
  for (std::size_t i = 0; i < devices.size(); ++i) ranked.emplace_back(edit_distance(name, devices[i].name), i);
  // Pairs sort by distance, then by table position, so ties keep table order. Fewer than `count`
  // names come back when the table is smaller.
  std::stable_sort(ranked.begin(), ranked.end());
  std::vector<std::string> names;
  for (std::size_t i = 0; i < ranked.size() && i < count; ++i) names.push_back(devices[ranked[i].second].name);
  return names;
}

device_row device_row_of(const device& entry) {
  return {entry.name,
          std::to_string(entry.flash),
          std::to_string(entry.ram),
          address_text(entry.ram_start),
          std::to_string(entry.eeprom),
          entry.family};
}

device_row board_row_of(const board& entry) {
  const device& chip = *entry.mcu;
  return {entry.name,
          std::to_string(chip.flash - entry.boot_size),
          std::to_string(chip.ram),
          address_text(chip.ram_start),
          std::to_string(chip.eeprom),
          "board: " + chip.name + ", bootloader " + std::to_string(entry.boot_size)};
}

void print_device_list(std::ostream& out, const std::vector<device_row>& rows) {
  // Widths start at the headings' lengths so the headings always fit. The last column, family, is
  // not padded.
  std::array<std::size_t, 5> widths = {4, 5, 3, 9, 6};  // the headings' lengths
  for (const device_row& row : rows) {
    widths[0] = std::max(widths[0], row.name.size());
    widths[1] = std::max(widths[1], row.flash.size());
    widths[2] = std::max(widths[2], row.ram.size());
    widths[3] = std::max(widths[3], row.ram_start.size());
    widths[4] = std::max(widths[4], row.eeprom.size());
  }
  const auto line = [&](const device_row& row) {
    char text[512];
    std::snprintf(text, sizeof text, "%-*s  %*s  %*s  %*s  %*s  %s\n", static_cast<int>(widths[0]), row.name.c_str(),
                  static_cast<int>(widths[1]), row.flash.c_str(), static_cast<int>(widths[2]), row.ram.c_str(),
                  static_cast<int>(widths[3]), row.ram_start.c_str(), static_cast<int>(widths[4]), row.eeprom.c_str(),
                  row.kind.c_str());
    out << text;
  };
  line({"name", "flash", "ram", "ram-start", "eeprom", "family"});
  for (const device_row& row : rows) line(row);
}

std::string implausible_note_reason(const avr_device_note& note) {
  // The reasons are checked in order, and only the first one found is returned.
  if (note.flash_size == 0) return "a flash size of 0";
  if (note.flash_size > flash_space)
    return "a flash size of " + std::to_string(note.flash_size) + " bytes, above 8 MiB";
  // The sum is computed in 64 bits, so ram_start + ram_size cannot wrap.
  if (std::uint64_t{note.ram_start} + note.ram_size > data_space) {
    char text[96];
    std::snprintf(text, sizeof text, "an SRAM of %" PRIu32 " bytes from 0x%" PRIx32 ", past the end of the data space",
                  note.ram_size, note.ram_start);
    return text;
  }
  if (note.eeprom_size > data_space)
    return "an EEPROM size of " + std::to_string(note.eeprom_size) + " bytes, above 64 KiB";
  return {};
}

}  // namespace memfit
