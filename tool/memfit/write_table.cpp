// The report for a person at a terminal: a table of regions, the members and symbols that fill them, and comparisons.
#include "tool/memfit/writer.h"

#include <algorithm>
#include <vector>

#include "tool/memfit/attribute.h"
#include "tool/memfit/report_text.h"

namespace memfit {

namespace {

// ANSI colour codes. The reset after each coloured line returns the terminal to its default
// colour.
constexpr const char* colour_red = "\033[31m";
constexpr const char* colour_yellow = "\033[33m";
constexpr const char* colour_green = "\033[32m";
constexpr const char* colour_reset = "\033[0m";
// The width of a bar. When a region's size is unknown, a blank bar of this width keeps the
// brackets in line with the other rows.
constexpr std::size_t bar_width = 20;

// Lines of cells, the first the headings, each with its colour or none.
struct text_table {
  // Two parallel vectors: `add` pushes to both, so colours[i] always belongs to lines[i].
  std::vector<std::vector<std::string>> lines;
  std::vector<const char*> colours;

  // A null colour prints the line uncoloured.
  void add(std::vector<std::string> cells, const char* colour = nullptr) {
    lines.push_back(std::move(cells));
    colours.push_back(colour);
  }
};

// Columns as wide as their widest cell, numbers on the right, without trailing blanks.
void print_columns(std::ostream& out, const text_table& table, const std::vector<bool>& right) {
  // Widths come from the byte length of each cell across every line, headings included. `right`
  // needs an entry for each column.
  std::vector<std::size_t> widths(right.size(), 0);
  for (const std::vector<std::string>& cells : table.lines)
    for (std::size_t column = 0; column < cells.size(); ++column)
      widths[column] = std::max(widths[column], cells[column].size());
  for (std::size_t index = 0; index < table.lines.size(); ++index) {
    const std::vector<std::string>& cells = table.lines[index];
    std::string line;
    for (std::size_t column = 0; column < cells.size(); ++column) {
      // Right-aligned cells get their padding in front, the others after.
      const std::string padding(widths[column] - cells[column].size(), ' ');
      // Columns are separated by two spaces.
      if (column > 0) line += "  ";
      line += right[column] ? padding + cells[column] : cells[column] + padding;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    const char* colour = table.colours[index];
    if (colour == nullptr) {
      out << line << '\n';
    } else {
      // The whole line is wrapped, and the reset comes before the newline so the colour never
      // spills onto the next line.
      out << colour << line << colour_reset << '\n';
    }
  }
}

// Growth is red, shrinkage green, and an unchanged value gets no colour.
const char* change_colour(std::uint64_t old_value, std::uint64_t new_value) {
  if (new_value > old_value) return colour_red;
  return new_value < old_value ? colour_green : nullptr;
}

// Failed regions are red, warned ones yellow, and the rest uncoloured.
const char* state_colour(region_state state) {
  if (state == region_state::failed) return colour_red;
  return state == region_state::warned ? colour_yellow : nullptr;
}

// The six figures, the bar in brackets and the sections make the eight cells of print_regions'
// heading.
std::vector<std::string> region_line(const region_figures& figures, std::string bar, std::string sections) {
  std::vector<std::string> cells(figures.begin(), figures.end());
  cells.push_back("[" + bar + "]");
  cells.push_back(std::move(sections));
  return cells;
}

void print_regions(std::ostream& out, const file_report& report, const report_style& style) {
  const file_usage& usage = report.usage;
  const device_limits& limits = report.limits;
  text_table table;
  table.add({"region", "used", "free", "size", "use%", "addresses", "bar", "sections"});
  for (const region_kind region : shown_regions(usage)) {
    const region_use& use = usage.regions[region];
    const std::optional<std::uint64_t> size = limits.sizes[region];
    std::string sections;
    for (const section_use& section : use.sections)
      sections += (sections.empty() ? "" : " ") + shown_text(section.name);
    table.add(region_line(figures_of(usage, limits, region, style.human_sizes),
                          size ? usage_bar(use.used, *size) : std::string(bar_width, ' '), std::move(sections)),
              style.colour ? state_colour(report.judged.states[region]) : nullptr);
    // The bootloader row gets a full bar from usage_bar(1, 1) and is never coloured.
    if (region == region_kind::flash && limits.boot_size != 0)
      table.add(region_line(bootloader_figures(limits), usage_bar(1, 1), "(reserved)"));
  }
  print_columns(out, table, {false, true, true, true, true, false, false, false});
}

// The members with the most bytes in a region; they add up to the region's figure with the rest.
void print_region_members(std::ostream& out, const file_usage& usage, region_kind region, bool human_sizes) {
  const member_summary summary = summarise_members(usage, region);
  // The heading reads, for example, "flash: 3 largest of 10 members" when some members are folded,
  // and "flash: 10 members" otherwise.
  const std::string total = counted(summary.in_region, " member", " members");
  const std::string part = summary.other_count != 0 ? std::to_string(summary.listed.size()) + " largest of " : "";
  out << '\n' << region_name(region) << ": " << part << total << '\n';
  text_table table;
  table.add({"bytes", "member"});
  for (const member_use* member : summary.listed)
    table.add({size_text(member->used[region], human_sizes), shown_text(member->name)});
  if (summary.other_count != 0)
    table.add({size_text(summary.other_bytes, human_sizes), "(" + counted(summary.other_count, " other)", " others)")});
  print_columns(out, table, {true, false});
}

// The heading counts every symbol in the region, listed or not. The rows are the listed symbols,
// an "others" row when some are folded, and an unattributed row that always appears.
void print_region_symbols(std::ostream& out, const region_use& use, region_kind region, std::size_t listed,
                          bool human_sizes) {
  const symbol_summary summary = summarise_symbols(use, listed);
  const std::string total = counted(use.symbols.size(), " symbol", " symbols");
  const std::string largest = summary.other_count == 0 ? "" : std::to_string(summary.listed.size()) + " largest of ";
  out << '\n' << region_name(region) << ": " << largest << total << '\n';
  text_table table;
  table.add({"bytes", "address", "kind", "section", "symbol"});
  for (const symbol_use& symbol : summary.listed)
    table.add({size_text(symbol.bytes, human_sizes), symbol.address ? address_text(*symbol.address) : "-",
               kind_name(symbol.kind), shown_text(symbol.section), shown_text(symbol.name)});
  if (summary.other_count != 0)
    table.add({size_text(summary.other_bytes, human_sizes), "", "", "",
               "(" + counted(summary.other_count, " other)", " others)")});
  table.add({size_text(summary.unattributed, human_sizes), "", "", "", "(unattributed)"});
  print_columns(out, table, {true, false, false, false, false});
}

void print_region_changes(std::ostream& out, const comparison& compared, const report_style& style) {
  const bool human = style.human_sizes;
  text_table table;
  table.add({"region", "old", "new", "change", "old%", "new%", "free"});
  for (const region_diff& region : compared.diff.regions) {
    const std::optional<std::uint64_t> size = compared.limits.sizes[region.region];
    const diff_row& row = region.total;
    // percent_of gets the optional size as it is, while free is only computed when a size exists.
    table.add({row.name, size_text(row.old_value, human), size_text(row.new_value, human),
               change_text(row.old_value, row.new_value, human), percent_of(row.old_value, size),
               percent_of(row.new_value, size), size ? free_text(row.new_value, *size, human) : "-"},
              style.colour ? change_colour(row.old_value, row.new_value) : nullptr);
  }
  print_columns(out, table, {false, true, true, true, true, true, true});
}

void print_section_changes(std::ostream& out, const usage_diff& diff, const report_style& style) {
  const bool human = style.human_sizes;
  text_table table;
  table.add({"region", "section", "old", "new", "change"});
  for (const region_diff& region : diff.regions)
    for (const diff_row& row : region.sections)
      if (row.old_value != row.new_value)
        table.add({region.total.name, shown_text(row.name), size_text(row.old_value, human),
                   size_text(row.new_value, human), change_text(row.old_value, row.new_value, human)},
                  style.colour ? change_colour(row.old_value, row.new_value) : nullptr);
  // Only the heading row is present, so no section changed and the whole block, title included, is
  // left out. The Markdown writer instead prints an empty table.
  if (table.lines.size() == 1) return;
  out << "\nsections changed\n";
  print_columns(out, table, {false, false, true, true, true});
}

// The count line always prints, even as "symbols changed: 0". The table follows only when there is
// at least one change.
void print_symbol_changes(std::ostream& out, const usage_diff& diff, std::size_t listed, const report_style& style) {
  const std::size_t shown = std::min(listed, diff.symbols.size());
  out << "\nsymbols changed: " << (shown < diff.symbols.size() ? std::to_string(shown) + " largest of " : "")
      << diff.symbols.size() << '\n';
  if (diff.symbols.empty()) return;
  const bool human = style.human_sizes;
  text_table table;
  table.add({"region", "symbol", "old", "new", "change", ""});
  for (std::size_t i = 0; i < shown; ++i) {
    const symbol_change& change = diff.symbols[i];
    table.add({region_name(change.region), shown_text(change.name), size_text(change.old_bytes, human),
               size_text(change.new_bytes, human), change_text(change.old_bytes, change.new_bytes, human),
               change_word(change)},
              style.colour ? change_colour(change.old_bytes, change.new_bytes) : nullptr);
  }
  print_columns(out, table, {false, false, true, true, true, false});
}

// Copies the options, so the writer does not depend on the caller's copy.
class table_writer final : public report_writer {
 public:
  table_writer(std::ostream& out, const writer_options& options) : out_(out), options_(options) {}

  void write_file(const file_report& report) override {
    const file_usage& usage = report.usage;
    const bool human = options_.style.human_sizes;
    // The test uses the old count, so files after the first are set off by a blank line.
    if (written_++ != 0) out_ << '\n';
    out_ << shown_text(usage.file) << ": " << device_text(report.limits)
         << layout_text(usage.layout, options_.eeprom_image) << members_text(usage) << '\n';
    print_regions(out_, report, options_.style);
    // Only notes are printed as text. Failures and warnings show only through the region colours.
    for (const std::string& note : report.judged.notes) out_ << note << '\n';
    // Member tables appear only for an archive taken as a whole, and only for regions with
    // something used.
    if (!usage.members.empty())
      for (const region_kind region : shown_regions(usage))
        if (usage.regions[region].used != 0) print_region_members(out_, usage, region, human);
    // Without --symbols, the report ends after the members.
    if (!options_.symbols) return;
    for (const region_kind region : shown_regions(usage))
      if (usage.regions[region].used != 0)
        print_region_symbols(out_, usage.regions[region], region, *options_.symbols, human);
  }

  void finish_files() override {}

  void write_comparison(const comparison& compared) override {
    const std::string heading = shown_text(compared.old_usage.file) + " -> " + shown_text(compared.new_usage.file);
    // An identical comparison prints a single line without the device.
    if (compared.diff.identical) {
      out_ << heading << ": no change\n";
      return;
    }
    out_ << heading << ": " << device_text(compared.limits) << '\n';
    print_region_changes(out_, compared, options_.style);
    print_section_changes(out_, compared.diff, options_.style);
    if (options_.symbols) print_symbol_changes(out_, compared.diff, *options_.symbols, options_.style);
  }

 private:
  std::ostream& out_;
  writer_options options_;
  std::size_t written_ = 0;
};

}  // namespace

// The returned writer holds a reference to `out`.
std::unique_ptr<report_writer> make_table_writer(std::ostream& out, const writer_options& options) {
  return std::make_unique<table_writer>(out, options);
}

}  // namespace memfit
