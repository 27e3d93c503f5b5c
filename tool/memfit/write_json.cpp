// The report for programs: one JSON array of files, or one comparison, as the schemas describe them.
#include <nlohmann/json.hpp>

#include "tool/memfit/attribute.h"
#include "tool/memfit/report_text.h"
#include "tool/memfit/writer.h"

namespace memfit {

namespace {

// Keys in the order they are set, as the schemas list them.
using json = nlohmann::ordered_json;

// Names come from files and need not be UTF-8; the library writes each bad byte as U+FFFD.
std::string dumped(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

// a - b as a JSON number, below zero when b is larger; corrupt files give sizes near 2^64.
json difference(std::uint64_t a, std::uint64_t b) {
  // Example: a = 5, b = 8 gives below = 3 and returns -3.
  if (a >= b) return a - b;
  const std::uint64_t below = b - a;
  // Negating works in int64 because below is at most INT64_MAX.
  if (below <= static_cast<std::uint64_t>(INT64_MAX)) return -static_cast<std::int64_t>(below);
  // Beyond int64, the magnitude is kept as a double, which may lose its low digits.
  return -static_cast<double>(below);
}

template <class T>
json value_or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

json percent_json(std::uint64_t used, const std::optional<std::uint64_t>& size) {
  // The integer tenths are divided by 10, so 488 tenths are written as 48.8. Without a size the
  // value is null.
  return size ? json(static_cast<double>(tenths_of_percent(used, *size)) / 10) : json(nullptr);
}

json device_json(const device_limits& limits) {
  // An empty source means no limits were found, so the whole device field is null.
  if (limits.source.empty()) return nullptr;
  json device;
  // Empty names and boards are written as null, never as "".
  device["name"] = limits.name.empty() ? json(nullptr) : json(limits.name);
  device["board"] = limits.board.empty() ? json(nullptr) : json(limits.board);
  device["source"] = limits.source;
  return device;
}

json region_json(const file_usage& usage, const device_limits& limits, region_kind region) {
  const region_use& use = usage.regions[region];
  const std::optional<std::uint64_t> size = limits.sizes[region];
  // "first" and "last" come from the front span's start and the back span's end, so spans are read
  // as sorted by address. End is one past the last byte, so span {0, 1000} gives last 999.
  const bool placed = !use.spans.empty();
  json out;
  out["name"] = region_name(region);
  out["used"] = use.used;
  out["size"] = value_or_null(size);
  // Free bytes go below zero when the region is over.
  out["free"] = size ? difference(*size, use.used) : json(nullptr);
  out["percent"] = percent_json(use.used, size);
  out["first"] = placed ? json(use.spans.front().first) : json(nullptr);
  out["last"] = placed ? json(use.spans.back().end - 1) : json(nullptr);
  out["overlap"] = use.overlap.bytes;
  out["sections"] = json::array();
  for (const section_use& section : use.sections)
    out["sections"].push_back({{"name", section.name}, {"bytes", section.bytes}});
  return out;
}

json bootloader_json(const device_limits& limits) {
  // The flash size is dereferenced without a check. The bootloader is placed directly after it and
  // shown as full: a flash size of 2048 with a boot size of 512 gives first 2048 and last 2559.
  const std::uint64_t start = *limits.sizes[region_kind::flash];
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

// summarise_symbols picks at most `listed` symbols. The rest are folded into a count and a byte
// total, and bytes no symbol covers are reported as unattributed.
void add_symbols_json(const region_use& use, std::size_t listed, json& region) {
  const symbol_summary summary = summarise_symbols(use, listed);
  json symbols = json::array();
  for (const symbol_use& symbol : summary.listed)
    symbols.push_back({{"name", symbol.name},
                       {"section", symbol.section},
                       {"kind", kind_name(symbol.kind)},
                       {"size", symbol.size},
                       {"bytes", symbol.bytes},
                       {"address", value_or_null(symbol.address)}});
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

json file_json(const file_report& report, const std::optional<std::size_t>& symbols) {
  const file_usage& usage = report.usage;
  json file;
  file["file"] = usage.file;
  file["device"] = device_json(report.limits);
  file["layout"] = layout_name(usage.layout);
  file["verdict"] = verdict_name(report.judged);
  file["regions"] = json::array();
  for (const region_kind region : shown_regions(usage)) {
    json region_entry = region_json(usage, report.limits, region);
    if (symbols) add_symbols_json(usage.regions[region], *symbols, region_entry);
    // Member breakdowns appear only when the file has members.
    if (!usage.members.empty()) add_members_json(usage, region, region_entry);
    file["regions"].push_back(std::move(region_entry));
    // The bootloader entry follows the flash entry directly, only when a boot size is set.
    if (region == region_kind::flash && report.limits.boot_size != 0)
      file["regions"].push_back(bootloader_json(report.limits));
  }
  file["notes"] = report.judged.notes;
  file["failures"] = report.judged.failures;
  file["warnings"] = report.judged.warnings;
  return file;
}

// A shrunk row gets a negative change: old 300, new 200 gives -100.
json diff_row_json(const diff_row& row) {
  return {{"name", row.name},
          {"old", row.old_value},
          {"new", row.new_value},
          {"change", difference(row.new_value, row.old_value)}};
}

json region_diff_json(const region_diff& region, const device_limits& limits) {
  json entry = diff_row_json(region.total);
  const std::optional<std::uint64_t> size = limits.sizes[region.region];
  entry["old_percent"] = percent_json(region.total.old_value, size);
  entry["new_percent"] = percent_json(region.total.new_value, size);
  // Free space is measured against the new total only.
  entry["free"] = size ? difference(*size, region.total.new_value) : json(nullptr);
  entry["sections"] = json::array();
  for (const diff_row& row : region.sections) entry["sections"].push_back(diff_row_json(row));
  return entry;
}

void add_symbol_changes_json(const usage_diff& diff, std::size_t listed, json& document) {
  // The list is capped at `listed`, and the rest are counted in other_symbol_changes. The order is
  // the one compare_usage produced.
  const std::size_t shown = std::min(listed, diff.symbols.size());
  document["symbols"] = json::array();
  for (std::size_t i = 0; i < shown; ++i) {
    const symbol_change& change = diff.symbols[i];
    document["symbols"].push_back({{"region", region_name(change.region)},
                                   {"name", change.name},
                                   {"old", change.old_bytes},
                                   {"new", change.new_bytes},
                                   {"change", difference(change.new_bytes, change.old_bytes)},
                                   {"status", change_word(change)}});
  }
  document["other_symbol_changes"] = diff.symbols.size() - shown;
}

// The files are one array, written whole at the end so that the library writes its brackets.
class json_writer final : public report_writer {
 public:
  // With no symbol count set, the symbol keys are left out of every file and comparison.
  json_writer(std::ostream& out, const writer_options& options) : out_(out), symbols_(options.symbols) {}

  // Files only accumulate here, and nothing reaches the stream until finish_files.
  void write_file(const file_report& report) override { files_.push_back(file_json(report, symbols_)); }

  void finish_files() override { out_ << dumped(files_) << '\n'; }

  // A comparison is written at once as one object and does not use files_.
  void write_comparison(const comparison& compared) override {
    json document;
    document["old"] = compared.old_usage.file;
    document["new"] = compared.new_usage.file;
    document["device"] = device_json(compared.limits);
    document["identical"] = compared.diff.identical;
    document["regions"] = json::array();
    for (const region_diff& region : compared.diff.regions)
      document["regions"].push_back(region_diff_json(region, compared.limits));
    if (symbols_) add_symbol_changes_json(compared.diff, *symbols_, document);
    out_ << dumped(document) << '\n';
  }

 private:
  std::ostream& out_;
  std::optional<std::size_t> symbols_;
  // Starting as an empty array, files_ prints [] when finish_files runs with no files.
  json files_ = json::array();
};

}  // namespace

std::unique_ptr<report_writer> make_json_writer(std::ostream& out, const writer_options& options) {
  return std::make_unique<json_writer>(out, options);
}

}  // namespace memfit
