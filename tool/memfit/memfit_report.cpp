// The limits that apply to a file, the verdict on it, and the human, JSON and comparison reports.
#include "tool/memfit/memfit_report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace memfit {

namespace {

// Keys in the order they are set, as the schemas list them.
using json = nlohmann::ordered_json;

// Characters in the text bar; usage_bar fills used * 20 / size of them.
constexpr std::size_t bar_width = 20;
// ANSI escape sequences, written only when the report style asks for colour. Each coloured line
// ends with colour_reset.
constexpr const char* colour_red = "\033[31m";
constexpr const char* colour_yellow = "\033[33m";
constexpr const char* colour_green = "\033[32m";
constexpr const char* colour_reset = "\033[0m";
// The percentage judge_share passes to share_above for the over-size check: a region above it
// fails as over.
constexpr typed_number whole_device{100, 0};

// The format attribute lets the compiler check the arguments against the printf format.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text is written into a fixed 256-byte buffer. vsnprintf cuts anything longer to 255 bytes
// and always terminates it.
std::string formatted(const char* format, ...) {
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

}  // namespace

// For example, used 300 of 1000 gives 300 tenths, which is written as "30.0".
std::string percent_text(std::uint64_t used, std::uint64_t size) {
  const std::uint64_t tenths = tenths_of_percent(used, size);
  return formatted("%" PRIu64 ".%" PRIu64, tenths / 10, tenths % 10);
}

namespace {

// The difference is taken in whichever direction does not wrap: 10 to 7 gives "-3", 7 to 10 gives
// "+3", equal gives "0".
std::string change_text(std::uint64_t old_value, std::uint64_t new_value) {
  if (new_value > old_value) return formatted("+%" PRIu64, new_value - old_value);
  if (new_value < old_value) return formatted("-%" PRIu64, old_value - new_value);
  return "0";
}

// Addresses as the device sees them: at least four hex digits, as datasheets write them.
std::string span_text(address_span span) {
  // end is exclusive, so the last address shown is end - 1: {0x7ffe,0x8000} is written
  // "0x7ffe-0x7fff".
  return formatted("0x%04" PRIx64 "-0x%04" PRIx64, span.first, span.end - 1);
}

}  // namespace

// Three forms: no source at all; sizes without a device name, such as "limits from options"; or a
// device, with its board when there is one, and the source in brackets.
std::string device_text(const device_limits& limits) {
  if (limits.source.empty()) return "no device limits";
  if (limits.name.empty()) return "limits from " + limits.source;
  const std::string on_board = limits.board.empty() ? "" : " on " + limits.board;
  return shown_text(limits.name) + on_board + " (" + limits.source + ")";
}

namespace {

// Only the section-name layout and an EEPROM image need a remark; the address layout adds nothing.
const char* layout_text(layout_kind layout, bool eeprom_image) {
  if (layout == LAYOUT_NAMES) return "; regions by section name (not linked)";
  if (layout == LAYOUT_IMAGE && eeprom_image) return "; image from address 0 counted as eeprom";
  return "";
}

}  // namespace

// Only the sized regions, those that limits.sizes holds, can have a limit. Fuse, lock and
// signature get nullopt, and a sized region's entry may itself be empty.
std::optional<std::uint64_t> limit_of(const device_limits& limits, region_kind region) {
  if (region >= sized_region_count) return std::nullopt;
  return limits.sizes[region];
}

namespace {

// The part of `spans` inside [low, high): its byte count and its extent.
struct clipped_spans {
  std::uint64_t bytes = 0;
  address_span extent;
};

// With spans in ascending order, as settle_spans leaves them, the extent runs from the first
// clipped start to the last clipped end. For example, {0,10} and {20,30} clipped to [5,25) give 10
// bytes and the extent {5,25}. A span wholly outside the window is skipped.
clipped_spans clip(const std::vector<address_span>& spans, std::uint64_t low, std::uint64_t high) {
  clipped_spans clipped;
  for (const address_span& span : spans) {
    const std::uint64_t first = std::max(span.first, low), end = std::min(span.end, high);
    if (first >= end) continue;
    if (clipped.bytes == 0) clipped.extent.first = first;
    clipped.bytes += end - first;
    clipped.extent.end = end;
  }
  return clipped;
}

// Singular only for exactly one: "1 byte", "0 bytes", "2 bytes".
std::string bytes_text(std::uint64_t bytes) { return formatted("%" PRIu64 " byte%s", bytes, bytes == 1 ? "" : "s"); }

// Bytes outside the part of its region that the device has: past the end of flash or EEPROM,
// below or past SRAM.
void judge_placement(const file_usage& usage, const device_limits& limits, region_kind region, verdict& out) {
  const std::optional<std::uint64_t> size = limit_of(limits, region);
  if (!size) return;
  const std::vector<address_span>& spans = usage.regions[region].spans;
  const std::uint64_t start = region == REGION_RAM ? limits.ram_start.value_or(0) : 0;
  // Without the SRAM start only the size is known, not where the device's SRAM lies.
  if (region == REGION_RAM && !limits.ram_start) return;
  const clipped_spans below = clip(spans, 0, start);
  if (below.bytes != 0)
    out.failures.push_back(std::string(region_names[region]) + ": " + bytes_text(below.bytes) +
                           " below the start at " + span_text(below.extent));
  const std::uint64_t boot = region == REGION_FLASH ? limits.boot_size : 0;
  // The flash size here has already had the bootloader taken off by reserve_bootloader, so start +
  // size is where the bootloader begins.
  const clipped_spans in_boot = clip(spans, start + *size, start + *size + boot);
  if (in_boot.bytes != 0)
    out.failures.push_back(std::string(region_names[region]) + ": " + bytes_text(in_boot.bytes) +
                           " in the bootloader at " + span_text(in_boot.extent));
  const clipped_spans past = clip(spans, start + *size + boot, UINT64_MAX);
  if (past.bytes != 0)
    out.failures.push_back(std::string(region_names[region]) + ": " + bytes_text(past.bytes) +
                           " past the end at " + span_text(past.extent));
}

// A region gets at most one message. Being over its size is a failure that ends the check;
// otherwise crossing --fail-above is a failure; otherwise crossing --warn-above is a warning. Each
// message starts with the region's name, which names_region relies on when it colours rows.
void judge_share(const file_usage& usage, const device_limits& limits, region_kind region,
                 const memfit_settings& settings, verdict& out) {
  const std::optional<std::uint64_t> size = limit_of(limits, region);
  if (!size) return;
  const std::uint64_t used = usage.regions[region].used;
  const std::string name = region_names[region];
  // For example, 33000 bytes used of 32256 gives "flash: over by 744 bytes (...)".
  if (share_above(used, *size, whole_device)) {
    out.failures.push_back(name + ": over by " + bytes_text(used - *size) + " (" +
                           share_text_above(used, *size, whole_device) + " %)");
    return;
  }
  const auto above = [&](const typed_number& percent) {
    return name + " use " + share_text_above(used, *size, percent) + "% is above " + number_text(percent) + "%";
  };
  if (settings.fail_above && share_above(used, *size, *settings.fail_above)) {
    out.failures.push_back(above(*settings.fail_above));
    return;
  }
  if (settings.warn_above && share_above(used, *size, *settings.warn_above))
    out.warnings.push_back(above(*settings.warn_above));
}

// Overlap is a note, not a failure. "twice" is written only when no byte is written more than
// twice.
void judge_overlap(const file_usage& usage, region_kind region, verdict& out) {
  const overlap_use& overlap = usage.regions[region].overlap;
  if (overlap.bytes == 0) return;
  const char* how_often = overlap.most_writes == 2 ? "twice" : "more than once";
  out.notes.push_back(std::string(region_names[region]) + ": " + bytes_text(overlap.bytes) + " written " + how_often +
                      " at " + span_text(overlap.extent));
}

// One line of the human table. A null colour prints the line plain.
struct table_row {
  std::array<std::string, 8> cells;  // region, used, free, size, use%, addresses, bar, sections
  const char* colour = nullptr;
};

constexpr std::array<const char*, 8> table_headings = {"region", "used", "free", "size", "use%", "addresses", "bar",
                                                       "sections"};
// The numeric columns line up on the right, the rest on the left.
constexpr std::array<bool, 8> right_aligned = {false, true, true, true, true, false, false, false};

// Negative when over: 33000 used of 32256 gives "-744".
std::string free_text(std::uint64_t used, std::uint64_t size, bool human_sizes = false) {
  if (used <= size) return size_text(size - used, human_sizes);
  return "-" + size_text(used - size, human_sizes);
}

std::string change_size_text(std::uint64_t old_value, std::uint64_t new_value, bool human_sizes) {
  if (new_value > old_value) return "+" + size_text(new_value - old_value, human_sizes);
  if (new_value < old_value) return "-" + size_text(old_value - new_value, human_sizes);
  return "0";
}

// Growth is red, shrinking is green, and no change is left plain.
const char* change_colour(std::uint64_t old_value, std::uint64_t new_value) {
  if (new_value > old_value) return colour_red;
  return new_value < old_value ? colour_green : nullptr;
}

// A failure or warning about a region starts with its name ("flash: over by", "ram use 91%").
bool names_region(const std::vector<std::string>& messages, region_kind region) {
  const std::string name = region_names[region];
  return std::any_of(messages.begin(), messages.end(), [&name](const std::string& message) {
    return message.compare(0, name.size(), name) == 0 && message.size() > name.size() &&
           (message[name.size()] == ':' || message[name.size()] == ' ');
  });
}

// Cells that need a limit are "-" when the region has none, and the bar is then blank. The address
// range runs from the first span's start to the last span's end. It is "-" when there are no
// spans, as in the section-name layout.
table_row region_row(const file_usage& usage, const device_limits& limits, region_kind region,
                     bool human_sizes = false) {
  const region_use& use = usage.regions[region];
  const std::optional<std::uint64_t> size = limit_of(limits, region);
  table_row row;
  row.cells[0] = region_names[region];
  row.cells[1] = size_text(use.used, human_sizes);
  row.cells[2] = size ? free_text(use.used, *size, human_sizes) : "-";
  row.cells[3] = size ? size_text(*size, human_sizes) : "-";
  row.cells[4] = size ? percent_text(use.used, *size) + "%" : "-";
  row.cells[5] = use.spans.empty() ? "-" : span_text({use.spans.front().first, use.spans.back().end});
  row.cells[6] = "[" + (size ? usage_bar(use.used, *size) : std::string(bar_width, ' ')) + "]";
  for (const section_use& section : use.sections)
    row.cells[7] += (row.cells[7].empty() ? "" : " ") + shown_text(section.name);
  return row;
}

// The bytes the bootloader keeps at the top of flash: a row of their own, always full.
table_row bootloader_row(const device_limits& limits) {
  const std::uint64_t start = *limits.sizes[REGION_FLASH];
  table_row row;
  row.cells = {"bootloader", std::to_string(limits.boot_size), "0", std::to_string(limits.boot_size), "100.0%",
               span_text({start, start + limits.boot_size}), "[" + usage_bar(1, 1) + "]", "(reserved)"};
  return row;
}

// The JSON form of bootloader_row. last is inclusive: start + boot_size - 1.
json bootloader_json(const device_limits& limits) {
  const std::uint64_t start = *limits.sizes[REGION_FLASH];
  json region;
  region["name"] = "bootloader";
  region["used"] = limits.boot_size;
  region["size"] = limits.boot_size;
  region["free"] = 0;
  region["percent"] = 100.0;
  region["first"] = start;
  region["last"] = start + limits.boot_size - 1;
  region["overlap"] = 0;
  region["sections"] = json::array({json{{"name", "(reserved)"}, {"bytes", limits.boot_size}}});
  return region;
}

// Each column is as wide as its heading or its widest cell. The headings are printed through the
// same line builder as the rows, so they line up.
void print_table(std::ostream& out, const std::vector<table_row>& rows) {
  std::array<std::size_t, 8> widths{};
  for (std::size_t column = 0; column < widths.size(); ++column) {
    widths[column] = std::string_view(table_headings[column]).size();
    for (const table_row& row : rows) widths[column] = std::max(widths[column], row.cells[column].size());
  }
  const auto print_line = [&](const std::array<std::string, 8>& cells) {
    std::string line;
    for (std::size_t column = 0; column < cells.size(); ++column) {
      const std::string& cell = cells[column];
      if (column > 0) line += "  ";
      const std::string padding(widths[column] - std::min(widths[column], cell.size()), ' ');
      // The last column is not padded, so lines carry no trailing blanks.
      if (column + 1 == cells.size()) {
        line += cell;
      } else {
        line += right_aligned[column] ? padding + cell : cell + padding;
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
  };
  std::array<std::string, 8> headings;
  for (std::size_t column = 0; column < headings.size(); ++column) headings[column] = table_headings[column];
  out << print_line(headings) << '\n';
  for (const table_row& row : rows) {
    if (row.colour == nullptr) {
      out << print_line(row.cells) << '\n';
    } else {
      out << row.colour << print_line(row.cells) << colour_reset << '\n';
    }
  }
}

// Columns as wide as their widest cell, without trailing blanks.
void print_columns(std::ostream& out, const std::vector<std::vector<std::string>>& lines,
                   const std::vector<bool>& right, const std::vector<const char*>& colours = {}) {
  std::vector<std::size_t> widths(right.size(), 0);
  for (const std::vector<std::string>& cells : lines)
    for (std::size_t column = 0; column < cells.size(); ++column)
      widths[column] = std::max(widths[column], cells[column].size());
  for (const std::vector<std::string>& cells : lines) {
    std::string line;
    for (std::size_t column = 0; column < cells.size(); ++column) {
      const std::string padding(widths[column] - cells[column].size(), ' ');
      if (column > 0) line += "  ";
      line += right[column] ? padding + cells[column] : cells[column] + padding;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // A range-for gives no index, so the row's index is taken from its address within the vector.
    const std::size_t index = static_cast<std::size_t>(&cells - lines.data());
    const char* colour = index < colours.size() ? colours[index] : nullptr;
    if (colour == nullptr) {
      out << line << '\n';
    } else {
      out << colour << line << colour_reset << '\n';
    }
  }
}

// `one` and `many` carry their own leading space, as in counted(3, " member", " members"), which
// gives "3 members".
std::string counted(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + (count == 1 ? one : many);
}

// A region's largest members, and how many others hold its other bytes.
struct member_summary {
  std::vector<const member_use*> listed;
  std::size_t in_region = 0;  // members with bytes in the region
  std::size_t other_count = 0;
  std::uint64_t other_bytes = 0;
};

// other_bytes is the region's total minus the listed bytes. With the archive test's flash of 50
// and a limit of 2 (b.o 30, a.o 10), that gives 1 other member holding 10 bytes.
member_summary summarise_members(const file_usage& usage, region_kind region) {
  member_summary summary;
  summary.listed = largest_members(usage, region, usage.members_listed);
  for (const member_use& member : usage.members) summary.in_region += member.used[region] != 0 ? 1 : 0;
  std::uint64_t listed_bytes = 0;
  for (const member_use* member : summary.listed) listed_bytes += member->used[region];
  summary.other_count = summary.in_region - summary.listed.size();
  summary.other_bytes = usage.regions[region].used - listed_bytes;
  return summary;
}

std::string members_text(const file_usage& usage) {
  if (usage.members.empty()) return "";
  return "; " + counted(usage.members.size(), " member", " members");
}

// The members with the most bytes in a region; they add up to the region's figure with the rest.
void print_region_members(std::ostream& out, const file_usage& usage, region_kind region, bool human_sizes) {
  const member_summary summary = summarise_members(usage, region);
  const std::string total = counted(summary.in_region, " member", " members");
  const std::string part = summary.other_count != 0 ? std::to_string(summary.listed.size()) + " largest of " : "";
  out << '\n' << region_names[region] << ": " << part << total << '\n';
  std::vector<std::vector<std::string>> lines = {{"bytes", "member"}};
  for (const member_use* member : summary.listed)
    lines.push_back({size_text(member->used[region], human_sizes), shown_text(member->name)});
  if (summary.other_count != 0)
    lines.push_back({size_text(summary.other_bytes, human_sizes),
                     "(" + counted(summary.other_count, " other)", " others)")});
  print_columns(out, lines, {true, false});
}

// Rows are the listed symbols, then one for the others if any, then an unattributed row that is
// always printed, so the column adds up to the region's figure.
void print_region_symbols(std::ostream& out, const region_use& use, region_kind region, std::size_t listed,
                          bool human_sizes) {
  const symbol_summary summary = summarise_symbols(use, listed);
  const std::string total = counted(use.symbols.size(), " symbol", " symbols");
  const std::string largest = summary.other_count == 0 ? "" : std::to_string(summary.listed.size()) + " largest of ";
  out << '\n' << region_names[region] << ": " << largest << total << '\n';
  std::vector<std::vector<std::string>> lines = {{"bytes", "address", "kind", "section", "symbol"}};
  for (const symbol_use& symbol : summary.listed)
    lines.push_back({size_text(symbol.bytes, human_sizes),
                     symbol.address ? formatted("0x%04" PRIx64, *symbol.address) : "-",
                     symbol_kind_names[symbol.kind], shown_text(symbol.section), shown_text(symbol.name)});
  if (summary.other_count != 0)
    lines.push_back(
        {size_text(summary.other_bytes, human_sizes), "", "", "", "(" + counted(summary.other_count, " other)", " others)")});
  lines.push_back({size_text(summary.unattributed, human_sizes), "", "", "", "(unattributed)"});
  print_columns(out, lines, {true, false, false, false, false});
}

// The JSON form of print_region_symbols. A symbol without an address gets null.
void add_symbols_json(const region_use& use, std::size_t listed, json& region) {
  const symbol_summary summary = summarise_symbols(use, listed);
  json symbols = json::array();
  for (const symbol_use& symbol : summary.listed)
    symbols.push_back({{"name", symbol.name},
                       {"section", symbol.section},
                       {"kind", symbol_kind_names[symbol.kind]},
                       {"size", symbol.size},
                       {"bytes", symbol.bytes},
                       {"address", symbol.address ? json(*symbol.address) : json(nullptr)}});
  region["symbols"] = std::move(symbols);
  region["other_symbols"] = {{"count", summary.other_count}, {"bytes", summary.other_bytes}};
  region["unattributed"] = summary.unattributed;
}

void add_members_json(const file_usage& usage, region_kind region, json& entry) {
  const member_summary summary = summarise_members(usage, region);
  entry["members"] = json::array();
  for (const member_use* member : summary.listed)
    entry["members"].push_back({{"name", member->name}, {"bytes", member->used[region]}});
  entry["other_members"] = {{"count", summary.other_count}, {"bytes", summary.other_bytes}};
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the allowed range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) length = 2;
  if (lead >= 0xe0 && lead <= 0xef) length = 3;
  if (lead >= 0xf0 && lead <= 0xf4) length = 4;
  if (lead == 0xe0) low = 0xa0;   // overlong
  if (lead == 0xed) high = 0x9f;  // surrogates
  if (lead == 0xf0) low = 0x90;   // overlong
  if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
  if (length == 0 || text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Each later byte must be a continuation byte, 0x80-0xbf; only the second byte uses the
    // narrowed range. For example, ED A0 80 gives 0, because A0 is above ED's limit of 9F.
    if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xbf)) return 0;
  }
  return length;
}

// null when there are no limits at all. Name and board are null when empty, for limits taken only
// from options.
json device_json(const device_limits& limits) {
  if (limits.source.empty()) return nullptr;
  json device;
  device["name"] = limits.name.empty() ? json(nullptr) : json(limits.name);
  device["board"] = limits.board.empty() ? json(nullptr) : json(limits.board);
  device["source"] = limits.source;
  return device;
}

// a - b as a JSON number, below zero when b is larger; corrupt files give sizes near 2^64.
json difference(std::uint64_t a, std::uint64_t b) {
  // For example, difference(100, 130) is -30. Beyond INT64_MAX a double keeps the sign but loses
  // exact bytes.
  if (a >= b) return a - b;
  const std::uint64_t below = b - a;
  if (below <= static_cast<std::uint64_t>(INT64_MAX)) return -static_cast<std::int64_t>(below);
  return -static_cast<double>(below);
}

template <class T>
json value_or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// first and last are null when there are no spans. last is inclusive, the last span's end minus
// one.
json region_json(const file_usage& usage, const device_limits& limits, region_kind region) {
  const region_use& use = usage.regions[region];
  const std::optional<std::uint64_t> size = limit_of(limits, region);
  const bool placed = !use.spans.empty();
  json out;
  out["name"] = region_names[region];
  out["used"] = use.used;
  out["size"] = value_or_null(size);
  // Free bytes go below zero when the region is over.
  out["free"] = size ? difference(*size, use.used) : json(nullptr);
  // The rounded tenths as a number, such as 33.3.
  out["percent"] = size ? json(static_cast<double>(tenths_of_percent(use.used, *size)) / 10) : json(nullptr);
  out["first"] = placed ? json(use.spans.front().first) : json(nullptr);
  out["last"] = placed ? json(use.spans.back().end - 1) : json(nullptr);
  out["overlap"] = use.overlap.bytes;
  out["sections"] = json::array();
  for (const section_use& section : use.sections) out["sections"].push_back({{"name", section.name}, {"bytes", section.bytes}});
  return out;
}

// Indexed by usage.layout in print_json_file, so the order must follow layout_kind's values.
constexpr std::array<const char*, 3> layout_names = {"address", "section-names", "image"};

}  // namespace

// Failures come before missing limits: a file with a limits problem and no source gives "does not
// fit".
const char* verdict_name(const verdict& judged) {
  if (!judged.failures.empty()) return "does not fit";
  if (judged.no_limits) return "no limits";
  return "fits";
}

namespace {

// Names come from files and need not be UTF-8; the library writes each bad byte as U+FFFD.
std::string dumped(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

}  // namespace

// Sections with the same name are summed and kept at their first position: .text 10, .data 4,
// .text 6 become .text 16, .data 4. The string_view keys point into `sections`, which outlives the
// local map.
std::vector<section_use> merged_sections(const std::vector<section_use>& sections) {
  std::vector<section_use> merged;
  // An object may have thousands of sections; finding each name by a scan would be quadratic.
  std::unordered_map<std::string_view, std::size_t> index;
  for (const section_use& section : sections) {
    const auto [found, added] = index.try_emplace(section.name, merged.size());
    if (added) {
      merged.push_back(section);
    } else {
      merged[found->second].bytes += section.bytes;
    }
  }
  return merged;
}

namespace {

// The inputs have been through merged_sections, so each name appears at most once; a missing name
// counts 0.
std::uint64_t bytes_named(const std::vector<section_use>& sections, const std::string& name) {
  for (const section_use& section : sections)
    if (section.name == name) return section.bytes;
  return 0;
}

// Sections in the old file's order, then those only the new file has.
region_diff diff_region(const region_use& old_use, const region_use& new_use, region_kind region) {
  region_diff diff{region, {region_names[region], old_use.used, new_use.used}, {}};
  const std::vector<section_use> old_sections = merged_sections(old_use.sections);
  const std::vector<section_use> new_sections = merged_sections(new_use.sections);
  std::vector<std::string> names;
  for (const section_use& section : old_sections) names.push_back(section.name);
  for (const section_use& section : new_sections)
    if (std::find(names.begin(), names.end(), section.name) == names.end()) names.push_back(section.name);
  for (const std::string& name : names)
    diff.sections.push_back({name, bytes_named(old_sections, name), bytes_named(new_sections, name)});
  return diff;
}

// Sized regions are always compared; fuse, lock and signature only when either side has them.
std::vector<region_diff> diff_regions(const file_usage& old_usage, const file_usage& new_usage) {
  std::vector<region_diff> diffs;
  for (std::size_t region = 0; region < region_count; ++region) {
    const region_use& old_use = old_usage.regions[region];
    const region_use& new_use = new_usage.regions[region];
    if (region >= sized_region_count && !old_use.present && !new_use.present) continue;
    diffs.push_back(diff_region(old_use, new_use, static_cast<region_kind>(region)));
  }
  return diffs;
}

// Symbols matched by region and name; a name used twice (two static functions) is summed.
std::vector<symbol_change> diff_symbols(const file_usage& old_usage, const file_usage& new_usage) {
  std::vector<symbol_change> changes;
  for (std::size_t region = 0; region < region_count; ++region) {
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> sides;
    for (const symbol_use& symbol : old_usage.regions[region].symbols) sides[symbol.name].first += symbol.bytes;
    for (const symbol_use& symbol : new_usage.regions[region].symbols) sides[symbol.name].second += symbol.bytes;
    for (const auto& [name, bytes] : sides)
      if (bytes.first != bytes.second)
        changes.push_back({static_cast<region_kind>(region), name, bytes.first, bytes.second});
  }
  // The size of a change without sign, taken in whichever direction does not wrap.
  const auto size_of_change = [](const symbol_change& change) {
    return change.new_bytes > change.old_bytes ? change.new_bytes - change.old_bytes : change.old_bytes - change.new_bytes;
  };
  std::stable_sort(changes.begin(), changes.end(), [&](const symbol_change& a, const symbol_change& b) {
    return size_of_change(a) > size_of_change(b);
  });
  return changes;
}

// "-" when the region has no limit, otherwise such as "33.3%".
std::string percent_of(std::uint64_t used, const std::optional<std::uint64_t>& size) {
  return size ? percent_text(used, *size) + "%" : "-";
}

// One row per compared region. The free column is the new file's, against the new side's limits.
void print_region_changes(std::ostream& out, const usage_diff& diff, const device_limits& limits,
                          const report_style& style) {
  const bool human = style.human_sizes;
  std::vector<std::vector<std::string>> lines = {{"region", "old", "new", "change", "old%", "new%", "free"}};
  std::vector<const char*> colours = {nullptr};
  for (const region_diff& region : diff.regions) {
    const std::optional<std::uint64_t> size = limit_of(limits, region.region);
    const diff_row& row = region.total;
    lines.push_back({row.name, size_text(row.old_value, human), size_text(row.new_value, human),
                     change_size_text(row.old_value, row.new_value, human), percent_of(row.old_value, size),
                     percent_of(row.new_value, size), size ? free_text(row.new_value, *size, human) : "-"});
    colours.push_back(style.colour ? change_colour(row.old_value, row.new_value) : nullptr);
  }
  print_columns(out, lines, {false, true, true, true, true, true, true}, colours);
}

// Only sections whose bytes changed are listed. When none did, not even the heading is printed.
void print_section_changes(std::ostream& out, const usage_diff& diff, const report_style& style) {
  const bool human = style.human_sizes;
  std::vector<std::vector<std::string>> lines = {{"region", "section", "old", "new", "change"}};
  std::vector<const char*> colours = {nullptr};
  for (const region_diff& region : diff.regions)
    for (const diff_row& row : region.sections)
      if (row.old_value != row.new_value) {
        lines.push_back({region.total.name, shown_text(row.name), size_text(row.old_value, human),
                         size_text(row.new_value, human), change_size_text(row.old_value, row.new_value, human)});
        colours.push_back(style.colour ? change_colour(row.old_value, row.new_value) : nullptr);
      }
  if (lines.size() == 1) return;
  out << "\nsections changed\n";
  print_columns(out, lines, {false, false, true, true, true}, colours);
}

// The count line is always printed, "3 largest of 12" when cut, even when nothing changed; the
// table only when something did.
void print_symbol_changes(std::ostream& out, const usage_diff& diff, std::size_t listed, const report_style& style) {
  const std::size_t shown = std::min(listed, diff.symbols.size());
  out << "\nsymbols changed: " << (shown < diff.symbols.size() ? std::to_string(shown) + " largest of " : "")
      << diff.symbols.size() << '\n';
  if (diff.symbols.empty()) return;
  std::vector<std::vector<std::string>> lines = {{"region", "symbol", "old", "new", "change", ""}};
  std::vector<const char*> colours = {nullptr};
  for (std::size_t i = 0; i < shown; ++i) {
    const symbol_change& change = diff.symbols[i];
    const bool human = style.human_sizes;
    lines.push_back({region_names[change.region], shown_text(change.name), size_text(change.old_bytes, human),
                     size_text(change.new_bytes, human), change_size_text(change.old_bytes, change.new_bytes, human),
                     change_word(change)});
    colours.push_back(style.colour ? change_colour(change.old_bytes, change.new_bytes) : nullptr);
  }
  print_columns(out, lines, {false, false, true, true, true, false}, colours);
}

// Pipe-table markdown: "---:" right-aligns a column. Cells must already have been escaped with
// markdown_text.
void print_markdown_table(std::ostream& out, const std::vector<std::string>& headings, const std::vector<bool>& right,
                          const std::vector<std::vector<std::string>>& rows) {
  std::string line = "|", rule = "|";
  for (std::size_t column = 0; column < headings.size(); ++column) {
    line += " " + headings[column] + " |";
    rule += right[column] ? " ---: |" : " --- |";
  }
  out << line << '\n' << rule << '\n';
  for (const std::vector<std::string>& cells : rows) {
    line = "|";
    for (const std::string& cell : cells) line += " " + cell + " |";
    out << line << '\n';
  }
}

// Nothing, not even the blank line, when there is no message. Warnings are prefixed so that they
// read apart from failures.
void print_markdown_messages(std::ostream& out, const std::vector<std::string>& failures,
                             const std::vector<std::string>& warnings, const std::vector<std::string>& notes) {
  if (failures.empty() && warnings.empty() && notes.empty()) return;
  out << '\n';
  for (const std::string& failure : failures) out << "- " << markdown_text(failure) << '\n';
  for (const std::string& warning : warnings) out << "- warning: " << markdown_text(warning) << '\n';
  for (const std::string& note : notes) out << "- " << markdown_text(note) << '\n';
}

// One table for all shown regions, with the region as the first column, and an "others" row where
// members were left out.
void print_markdown_members(std::ostream& out, const file_usage& usage) {
  std::vector<std::vector<std::string>> rows;
  for (const region_kind region : shown_regions(usage)) {
    const member_summary summary = summarise_members(usage, region);
    for (const member_use* member : summary.listed)
      rows.push_back({region_names[region], markdown_text(member->name), std::to_string(member->used[region])});
    if (summary.other_count != 0)
      rows.push_back({region_names[region], "(" + counted(summary.other_count, " other)", " others)"),
                      std::to_string(summary.other_bytes)});
  }
  out << '\n';
  print_markdown_table(out, {"region", "member", "bytes"}, {false, false, true}, rows);
}

// Regions with no bytes are skipped. Each kept region ends with its unattributed row, so its rows
// add up to its figure.
void print_markdown_symbols(std::ostream& out, const file_usage& usage, std::size_t listed) {
  std::vector<std::vector<std::string>> rows;
  for (const region_kind region : shown_regions(usage)) {
    const region_use& use = usage.regions[region];
    if (use.used == 0) continue;
    const symbol_summary summary = summarise_symbols(use, listed);
    for (const symbol_use& symbol : summary.listed)
      rows.push_back({region_names[region], markdown_text(symbol.name), symbol_kind_names[symbol.kind],
                      markdown_text(symbol.section),
                      symbol.address ? formatted("0x%04" PRIx64, *symbol.address) : "-", std::to_string(symbol.bytes)});
    if (summary.other_count != 0)
      rows.push_back({region_names[region], "(" + counted(summary.other_count, " other)", " others)"), "", "", "",
                      std::to_string(summary.other_bytes)});
    rows.push_back({region_names[region], "(unattributed)", "", "", "", std::to_string(summary.unattributed)});
  }
  out << '\n';
  print_markdown_table(out, {"region", "symbol", "kind", "section", "address", "bytes"},
                       {false, false, false, false, false, true}, rows);
}

// The count line, then a table of at most `listed` changes in the order diff_symbols sorted them.
void print_markdown_symbol_changes(std::ostream& out, const usage_diff& diff, std::size_t listed) {
  const std::size_t shown = std::min(listed, diff.symbols.size());
  out << "\nSymbols changed: " << (shown < diff.symbols.size() ? std::to_string(shown) + " largest of " : "")
      << diff.symbols.size() << "\n\n";
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < shown; ++i) {
    const symbol_change& change = diff.symbols[i];
    rows.push_back({region_names[change.region], markdown_text(change.name), std::to_string(change.old_bytes),
                    std::to_string(change.new_bytes), change_text(change.old_bytes, change.new_bytes),
                    change_word(change)});
  }
  print_markdown_table(out, {"region", "symbol", "old", "new", "change", "status"},
                       {false, false, true, true, true, false}, rows);
}

// change is signed: new minus old.
json diff_row_json(const diff_row& row) {
  return {{"name", row.name},
          {"old", row.old_value},
          {"new", row.new_value},
          {"change", difference(row.new_value, row.old_value)}};
}

// The bootloader's share of flash, from --boot-size or else the board.
void reserve_bootloader(const memfit_settings& settings, device_limits& limits) {
  // --boot-size takes precedence over the board's bootloader. On either problem, boot_size stays 0
  // and the flash size is left as it was, and judge turns the problem into a failure. For example,
  // 32768 bytes of flash with 512 reserved leaves a flash size of 32256 with boot_size 512.
  const std::uint64_t boot = settings.boot_size ? *settings.boot_size
                             : settings.chosen_board != nullptr ? settings.chosen_board->boot_size
                                                                : 0;
  if (boot == 0) return;
  const std::optional<std::uint64_t> flash = limits.sizes[REGION_FLASH];
  if (!flash) {
    limits.problem = "--boot-size needs a flash size (--mcu, --board, --flash or the device note)";
    return;
  }
  // A bootloader exactly as large as the flash is refused too, since it would leave 0 bytes.
  if (boot >= *flash) {
    limits.problem = formatted("a bootloader of %" PRIu64 " bytes leaves nothing of %" PRIu64 " bytes of flash", boot,
                               *flash);
    return;
  }
  limits.boot_size = boot;
  limits.sizes[REGION_FLASH] = *flash - boot;
}

}  // namespace

// A device is taken from --mcu first, then from the board's MCU, and only then from the device
// note in the file, where a zero size means unknown. Per-region size options then override, and
// the source becomes, for example, "--mcu and options". The bootloader comes last, so it is taken
// off the final flash size.
device_limits resolve_limits(const memfit_settings& settings, const file_usage& usage) {
  device_limits limits;
  const device* chosen = settings.mcu != nullptr ? settings.mcu
                         : settings.chosen_board != nullptr ? settings.chosen_board->mcu
                                                            : nullptr;
  if (chosen != nullptr) {
    limits.name = chosen->name;
    limits.source = settings.mcu != nullptr ? "--mcu" : "--board";
    if (settings.mcu == nullptr) limits.board = settings.chosen_board->name;
    limits.sizes = {chosen->flash, chosen->ram, chosen->eeprom};
    limits.ram_start = chosen->ram_start;
  } else if (usage.note) {
    limits.name = usage.note->name;
    limits.source = "device note";
    const avr_device_note& note = *usage.note;
    for (const auto& [region, bytes] : {std::pair{REGION_FLASH, note.flash_size}, std::pair{REGION_RAM, note.ram_size},
                                        std::pair{REGION_EEPROM, note.eeprom_size}})
      if (bytes != 0) limits.sizes[region] = bytes;
    // The note's SRAM start is used only with a known SRAM size; otherwise judge_placement skips
    // RAM.
    if (note.ram_size != 0) limits.ram_start = note.ram_start;
  }
  bool from_options = false;
  for (std::size_t region = 0; region < sized_region_count; ++region) {
    if (!settings.sizes[region]) continue;
    limits.sizes[region] = settings.sizes[region];
    from_options = true;
  }
  if (from_options) limits.source = limits.source.empty() ? "options" : limits.source + " and options";
  reserve_bootloader(settings, limits);
  return limits;
}

// For each shown region, in this order: overlap notes, placement failures, then the share check.
// Unplaced bytes make one failure with their total and their overall extent.
verdict judge(const file_usage& usage, const device_limits& limits, const memfit_settings& settings) {
  verdict judged;
  judged.no_limits = limits.source.empty();
  // Limits that cannot be applied (a bootloader as large as the flash) leave nothing that fits.
  if (!limits.problem.empty()) judged.failures.push_back(limits.problem);
  for (const region_kind region : shown_regions(usage)) {
    judge_overlap(usage, region, judged);
    judge_placement(usage, limits, region, judged);
    judge_share(usage, limits, region, settings, judged);
  }
  if (!usage.unplaced.empty()) {
    std::uint64_t bytes = 0;
    for (const address_span& span : usage.unplaced) bytes += span.end - span.first;
    address_span extent = usage.unplaced.front();
    // The unplaced spans are not assumed sorted, so the extent takes the smallest first and the
    // largest end.
    for (const address_span& span : usage.unplaced) {
      extent.first = std::min(extent.first, span.first);
      extent.end = std::max(extent.end, span.end);
    }
    judged.failures.push_back(bytes_text(bytes) + " outside every region at " + span_text(extent));
  }
  return judged;
}

// Control bytes and DEL become \xNN, other ASCII passes as it is, and a well-formed UTF-8 sequence
// is copied whole. Any other byte is escaped alone, and scanning resumes at the next byte. For
// example, a tab gives "a\x09b".
std::string shown_text(std::string_view text) {
  std::string shown;
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    std::size_t length = 1;
    if (byte < 0x20 || byte == 0x7f) {
      shown += formatted("\\x%02x", byte);
    } else if (byte < 0x80) {
      shown += text[0];
    } else if ((length = utf8_sequence_length(text)) != 0) {
      shown.append(text.substr(0, length));
    } else {
      // A name from a file must not be able to move the cursor or change the terminal's state.
      shown += formatted("\\x%02x", byte);
      length = 1;
    }
    text.remove_prefix(length);
  }
  return shown;
}

std::uint64_t tenths_of_percent(std::uint64_t used, std::uint64_t size) {
  // Rounds half up: (used*2000 + size) / (2*size) is used*1000/size rounded. used 1 of 3 gives
  // 2003/6 = 333, shown as 33.3; used 2 of 3 gives 4003/6 = 667. The 128-bit sums keep sizes near
  // 2^64 from overflowing, and results past UINT64_MAX are clamped.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(used) * 2000 + size;
  const unsigned __int128 tenths = scaled / (static_cast<unsigned __int128>(size) * 2);
  return tenths > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(tenths);
}

std::string usage_bar(std::uint64_t used, std::uint64_t size) {
  // Rounds down and is clamped at full when over: 16128 used of 32256 gives 10 of 20 characters
  // filled.
  const unsigned __int128 steps = static_cast<unsigned __int128>(used) * bar_width / size;
  const std::size_t filled = steps > bar_width ? bar_width : static_cast<std::size_t>(steps);
  return std::string(filled, '#') + std::string(bar_width - filled, '.');
}

// Sized regions are always shown, even when empty; the others only when the file has them.
std::vector<region_kind> shown_regions(const file_usage& usage) {
  std::vector<region_kind> regions;
  for (std::size_t region = 0; region < region_count; ++region)
    if (region < sized_region_count || usage.regions[region].present)
      regions.push_back(static_cast<region_kind>(region));
  return regions;
}

// The first `listed` symbols are the listed ones, so use.symbols must already be in listing order.
// Unattributed is clamped at 0 when the symbols account for more than the region's total.
symbol_summary summarise_symbols(const region_use& use, std::size_t listed) {
  symbol_summary summary;
  const std::size_t shown = std::min(listed, use.symbols.size());
  summary.listed.assign(use.symbols.begin(), use.symbols.begin() + static_cast<std::ptrdiff_t>(shown));
  summary.other_count = use.symbols.size() - shown;
  for (std::size_t i = shown; i < use.symbols.size(); ++i) summary.other_bytes += use.symbols[i].bytes;
  const std::uint64_t attributed = attributed_bytes(use.symbols);
  summary.unattributed = use.used > attributed ? use.used - attributed : 0;
  return summary;
}

std::string size_text(std::uint64_t bytes, bool human_sizes) {
  // Below 1024, or without human sizes, the plain count, with " B" only in human form.
  if (!human_sizes || bytes < 1024) return human_sizes ? std::to_string(bytes) + " B" : std::to_string(bytes);
  const bool mebibytes = bytes >= 1024 * 1024;
  const unsigned __int128 unit = mebibytes ? 1024 * 1024 : 1024;
  // Tenths rounded half up: 1536 gives (30720+1024)/2048 = 15, which is "1.5 KiB".
  const unsigned __int128 tenths = (static_cast<unsigned __int128>(bytes) * 20 + unit) / (unit * 2);
  return formatted("%" PRIu64 ".%" PRIu64 " %s", static_cast<std::uint64_t>(tenths / 10),
                   static_cast<std::uint64_t>(tenths % 10), mebibytes ? "MiB" : "KiB");
}

void print_human(std::ostream& out, const file_usage& usage, const device_limits& limits, const verdict& judged,
                 bool first, bool eeprom_image, std::optional<std::size_t> symbols, const report_style& style) {
  // A blank line separates each file from the one before.
  if (!first) out << '\n';
  out << shown_text(usage.file) << ": " << device_text(limits) << layout_text(usage.layout, eeprom_image)
      << members_text(usage) << '\n';
  std::vector<table_row> rows;
  for (const region_kind region : shown_regions(usage)) {
    rows.push_back(region_row(usage, limits, region, style.human_sizes));
    // Red for a failure naming the region; yellow for a warning only when the row is not already
    // red.
    if (style.colour && names_region(judged.failures, region)) rows.back().colour = colour_red;
    if (style.colour && rows.back().colour == nullptr && names_region(judged.warnings, region))
      rows.back().colour = colour_yellow;
    // The bootloader's row goes straight after flash, so the reserved bytes sit beside the flash
    // they were taken from.
    if (region == REGION_FLASH && limits.boot_size != 0) rows.push_back(bootloader_row(limits));
  }
  print_table(out, rows);
  for (const std::string& note : judged.notes) out << note << '\n';
  if (!usage.members.empty())
    for (const region_kind region : shown_regions(usage))
      if (usage.regions[region].used != 0) print_region_members(out, usage, region, style.human_sizes);
  if (!symbols) return;
  for (const region_kind region : shown_regions(usage))
    if (usage.regions[region].used != 0)
      print_region_symbols(out, usage.regions[region], region, *symbols, style.human_sizes);
}

// Writes one array element, with no comma and no trailing newline; the caller writes the brackets
// and the separators.
void print_json_file(std::ostream& out, const file_usage& usage, const device_limits& limits, const verdict& judged,
                     std::optional<std::size_t> symbols) {
  json file;
  file["file"] = usage.file;
  file["device"] = device_json(limits);
  file["layout"] = layout_names[usage.layout];
  file["verdict"] = verdict_name(judged);
  file["regions"] = json::array();
  for (const region_kind region : shown_regions(usage)) {
    json region_entry = region_json(usage, limits, region);
    if (symbols) add_symbols_json(usage.regions[region], *symbols, region_entry);
    if (!usage.members.empty()) add_members_json(usage, region, region_entry);
    file["regions"].push_back(std::move(region_entry));
    if (region == REGION_FLASH && limits.boot_size != 0) file["regions"].push_back(bootloader_json(limits));
  }
  file["notes"] = judged.notes;
  file["failures"] = judged.failures;
  file["warnings"] = judged.warnings;
  // An element of the array the caller writes one file at a time: indented one step.
  const std::string text = dumped(file);
  out << "  ";
  // Every line after the first is indented two spaces as well, to match the first.
  for (const char c : text) out << c << (c == '\n' ? "  " : "");
}

device_row device_row_of(const device& entry) {
  return {entry.name, std::to_string(entry.flash), std::to_string(entry.ram), formatted("0x%04" PRIx64, entry.ram_start),
          std::to_string(entry.eeprom), entry.family};
}

// The flash shown is what is left after the board's bootloader; the family column names the chip
// and the bootloader size instead.
device_row board_row_of(const board& entry) {
  const device& chip = *entry.mcu;
  return {entry.name, std::to_string(chip.flash - entry.boot_size), std::to_string(chip.ram),
          formatted("0x%04" PRIx64, chip.ram_start), std::to_string(chip.eeprom),
          "board: " + chip.name + ", bootloader " + std::to_string(entry.boot_size)};
}

// The last column is not padded, so lines carry no trailing blanks from it.
void print_device_list(std::ostream& out, const std::vector<device_row>& rows) {
  std::array<std::size_t, 5> widths = {4, 5, 3, 9, 6};  // the headings' lengths
  for (const device_row& row : rows) {
    widths[0] = std::max(widths[0], row.name.size());
    widths[1] = std::max(widths[1], row.flash.size());
    widths[2] = std::max(widths[2], row.ram.size());
    widths[3] = std::max(widths[3], row.ram_start.size());
    widths[4] = std::max(widths[4], row.eeprom.size());
  }
  const auto line = [&](const device_row& row) {
    out << formatted("%-*s  %*s  %*s  %*s  %*s  %s\n", static_cast<int>(widths[0]), row.name.c_str(),
                     static_cast<int>(widths[1]), row.flash.c_str(), static_cast<int>(widths[2]), row.ram.c_str(),
                     static_cast<int>(widths[3]), row.ram_start.c_str(), static_cast<int>(widths[4]),
                     row.eeprom.c_str(), row.kind.c_str());
  };
  line({"name", "flash", "ram", "ram-start", "eeprom", "family"});
  for (const device_row& row : rows) line(row);
}

// diff_symbols drops equal totals, so both sides are never 0 here. Zero on one side means added or
// removed.
const char* change_word(const symbol_change& change) {
  if (change.old_bytes == 0) return "added";
  if (change.new_bytes == 0) return "removed";
  return change.new_bytes > change.old_bytes ? "grown" : "shrunk";
}

// Identical only when no symbol changed and every region total and every section is the same on
// both sides.
usage_diff compare_usage(const file_usage& old_usage, const file_usage& new_usage) {
  usage_diff diff;
  diff.regions = diff_regions(old_usage, new_usage);
  diff.symbols = diff_symbols(old_usage, new_usage);
  diff.identical = diff.symbols.empty() && std::all_of(diff.regions.begin(), diff.regions.end(), [](const region_diff& r) {
                     return r.total.old_value == r.total.new_value &&
                            std::all_of(r.sections.begin(), r.sections.end(),
                                        [](const diff_row& row) { return row.old_value == row.new_value; });
                   });
  return diff;
}

// Only regions with a --max-growth value are checked, and only growth strictly above it fails:
// with 100 allowed, 1000 to 1100 passes and 1000 to 1101 fails. Shrinking never fails.
std::vector<std::string> growth_failures(const usage_diff& diff, const growth_limits& limits) {
  std::vector<std::string> failures;
  for (const region_diff& region : diff.regions) {
    const std::optional<std::uint64_t>& allowed = limits[region.region];
    const diff_row& row = region.total;
    if (!allowed || row.new_value <= row.old_value || row.new_value - row.old_value <= *allowed) continue;
    failures.push_back(row.name + " grew by " + bytes_text(row.new_value - row.old_value) + ", more than the " +
                       std::to_string(*allowed) + " that --max-growth allows");
  }
  return failures;
}

// When nothing differs, only the heading and "no change" are printed.
void print_diff(std::ostream& out, const diff_sides& sides, std::optional<std::size_t> symbols,
                const report_style& style) {
  const usage_diff diff = compare_usage(sides.old_usage, sides.new_usage);
  const std::string heading = shown_text(sides.old_usage.file) + " -> " + shown_text(sides.new_usage.file);
  if (diff.identical) {
    out << heading << ": no change\n";
    return;
  }
  out << heading << ": " << device_text(sides.limits) << '\n';
  print_region_changes(out, diff, sides.limits, style);
  print_section_changes(out, diff, style);
  if (symbols) print_symbol_changes(out, diff, *symbols, style);
}

// Symbols are included only when asked for, cut to `symbols` entries, with the rest counted in
// other_symbol_changes.
void print_json_diff(std::ostream& out, const diff_sides& sides, std::optional<std::size_t> symbols) {
  const usage_diff diff = compare_usage(sides.old_usage, sides.new_usage);
  json document;
  document["old"] = sides.old_usage.file;
  document["new"] = sides.new_usage.file;
  document["device"] = device_json(sides.limits);
  document["identical"] = diff.identical;
  document["regions"] = json::array();
  for (const region_diff& region : diff.regions) {
    json entry = diff_row_json(region.total);
    const std::optional<std::uint64_t> size = limit_of(sides.limits, region.region);
    const auto percent = [&](std::uint64_t used) {
      return size ? json(static_cast<double>(tenths_of_percent(used, *size)) / 10) : json(nullptr);
    };
    entry["old_percent"] = percent(region.total.old_value);
    entry["new_percent"] = percent(region.total.new_value);
    entry["free"] = size ? difference(*size, region.total.new_value) : json(nullptr);
    entry["sections"] = json::array();
    for (const diff_row& row : region.sections) entry["sections"].push_back(diff_row_json(row));
    document["regions"].push_back(std::move(entry));
  }
  if (symbols) {
    document["symbols"] = json::array();
    for (std::size_t i = 0; i < std::min(*symbols, diff.symbols.size()); ++i) {
      const symbol_change& change = diff.symbols[i];
      document["symbols"].push_back({{"region", region_names[change.region]},
                                     {"name", change.name},
                                     {"old", change.old_bytes},
                                     {"new", change.new_bytes},
                                     {"change", difference(change.new_bytes, change.old_bytes)},
                                     {"status", change_word(change)}});
    }
    document["other_symbol_changes"] = diff.symbols.size() - std::min(*symbols, diff.symbols.size());
  }
  out << dumped(document) << '\n';
}

std::string markdown_text(std::string_view text) {
  // Every character that can start markup, end a table cell or an HTML entity is escaped; control
  // bytes are already \xNN.
  std::string escaped;
  // shown_text runs first, so the backslash of a \xNN escape is itself escaped and renders as
  // typed. Since shown_text also turns a zero byte into \x00, no NUL reaches strchr, where it
  // would match the set's terminator.
  for (const char c : shown_text(text)) {
    if (std::strchr("\\`*_[]<>|~&#!", c) != nullptr) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The verdict in bold, then a six-column region table with the bootloader row after flash, then
// the messages. Sections, members and symbols follow inside a collapsed details block.
void print_markdown(std::ostream& out, const file_usage& usage, const device_limits& limits, const verdict& judged,
                    bool first, std::optional<std::size_t> symbols) {
  if (!first) out << '\n';
  out << "**" << verdict_name(judged) << "**: " << markdown_text(usage.file) << ", " << markdown_text(device_text(limits))
      << markdown_text(layout_text(usage.layout, false)) << markdown_text(members_text(usage)) << "\n\n";
  std::vector<std::vector<std::string>> rows;
  for (const region_kind region : shown_regions(usage)) {
    const table_row row = region_row(usage, limits, region);
    rows.push_back({row.cells[0], row.cells[1], row.cells[2], row.cells[3], row.cells[4], row.cells[5]});
    if (region == REGION_FLASH && limits.boot_size != 0) {
      const table_row boot = bootloader_row(limits);
      rows.push_back({boot.cells[0], boot.cells[1], boot.cells[2], boot.cells[3], boot.cells[4], boot.cells[5]});
    }
  }
  print_markdown_table(out, {"region", "used", "free", "size", "use%", "addresses"},
                       {false, true, true, true, true, false}, rows);
  print_markdown_messages(out, judged.failures, judged.warnings, judged.notes);
  out << "\n<details><summary>Sections" << (symbols ? " and symbols" : "") << "</summary>\n\n";
  rows.clear();
  for (const region_kind region : shown_regions(usage))
    for (const section_use& section : usage.regions[region].sections)
      rows.push_back({region_names[region], markdown_text(section.name), std::to_string(section.bytes)});
  print_markdown_table(out, {"region", "section", "bytes"}, {false, false, true}, rows);
  if (!usage.members.empty()) print_markdown_members(out, usage);
  if (symbols) print_markdown_symbols(out, usage, *symbols);
  out << "\n</details>\n";
}

void print_markdown_diff(std::ostream& out, const diff_sides& sides, const verdict& judged,
                         const std::vector<std::string>& growth, std::optional<std::size_t> symbols) {
  const usage_diff diff = compare_usage(sides.old_usage, sides.new_usage);
  // Failures come first, then growth past --max-growth, then missing limits. The growth messages
  // are also listed among the failures below.
  const char* outcome = !judged.failures.empty() ? "does not fit"
                        : !growth.empty()        ? "grew more than allowed"
                        : judged.no_limits       ? "no limits"
                                                 : "fits";
  out << "**" << outcome << "**: " << markdown_text(sides.old_usage.file) << " -> "
      << markdown_text(sides.new_usage.file) << ", " << markdown_text(device_text(sides.limits));
  if (diff.identical) {
    out << ": no change\n";
    return;
  }
  out << "\n\n";
  std::vector<std::vector<std::string>> rows;
  for (const region_diff& region : diff.regions) {
    const std::optional<std::uint64_t> size = limit_of(sides.limits, region.region);
    const diff_row& row = region.total;
    rows.push_back({row.name, std::to_string(row.old_value), std::to_string(row.new_value),
                    change_text(row.old_value, row.new_value),
                    size ? percent_of(row.old_value, size) + " -> " + percent_of(row.new_value, size) : "-",
                    size ? free_text(row.new_value, *size) : "-"});
  }
  print_markdown_table(out, {"region", "old", "new", "change", "% of device", "free"},
                       {false, true, true, true, true, true}, rows);
  std::vector<std::string> failures = judged.failures;
  failures.insert(failures.end(), growth.begin(), growth.end());
  print_markdown_messages(out, failures, judged.warnings, {});
  out << "\n<details><summary>Sections" << (symbols ? " and symbols" : "") << " that changed</summary>\n\n";
  rows.clear();
  for (const region_diff& region : diff.regions)
    for (const diff_row& row : region.sections)
      if (row.old_value != row.new_value)
        rows.push_back({region.total.name, markdown_text(row.name), std::to_string(row.old_value),
                        std::to_string(row.new_value), change_text(row.old_value, row.new_value)});
  print_markdown_table(out, {"region", "section", "old", "new", "change"}, {false, false, true, true, true}, rows);
  if (symbols) print_markdown_symbol_changes(out, diff, *symbols);
  out << "\n</details>\n";
}

}  // namespace memfit
