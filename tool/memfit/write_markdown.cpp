// The report as GitHub-flavoured Markdown: the verdict first, the region table, the rest folded.
#include "tool/memfit/write_markdown.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "tool/memfit/attribute.h"
#include "tool/memfit/report_text.h"
#include "tool/memfit/writer.h"

namespace memfit {

namespace {

using markdown_rows = std::vector<std::vector<std::string>>;

// Writes a GitHub table: a heading row, then a rule row whose ":" marks each right-aligned column,
// then one line per row. `right` needs an entry for each heading. Cells go out as given, so
// callers escape names with markdown_text first. An empty `rows` still prints the heading and the
// rule.
void print_markdown_table(std::ostream& out, const std::vector<std::string>& headings, const std::vector<bool>& right,
                          const markdown_rows& rows) {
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

// Prints nothing when all three lists are empty, so a clean verdict adds no stray blank line.
// Otherwise a blank line separates the bullets from the table above. Failures come first, then
// warnings prefixed "warning: ", then notes.
void print_markdown_messages(std::ostream& out, const std::vector<std::string>& failures,
                             const std::vector<std::string>& warnings, const std::vector<std::string>& notes) {
  if (failures.empty() && warnings.empty() && notes.empty()) return;
  out << '\n';
  for (const std::string& failure : failures) out << "- " << markdown_text(failure) << '\n';
  for (const std::string& warning : warnings) out << "- warning: " << markdown_text(warning) << '\n';
  for (const std::string& note : notes) out << "- " << markdown_text(note) << '\n';
}

// The "(" opens here and the suffix given to counted closes it, so one wording serves both
// singular and plural.
std::string others_text(std::size_t count) { return "(" + counted(count, " other)", " others)"); }

// One row per shown region, in plain byte counts because figures_of gets no human_sizes. A
// bootloader row follows flash.
void print_region_table(std::ostream& out, const file_report& report) {
  markdown_rows rows;
  for (const region_kind region : shown_regions(report.usage)) {
    const region_figures figures = figures_of(report.usage, report.limits, region);
    rows.emplace_back(figures.begin(), figures.end());
    // The bootloader row comes only after flash, and only when the limits reserve one.
    if (region != region_kind::flash || report.limits.boot_size == 0) continue;
    const region_figures boot = bootloader_figures(report.limits);
    rows.emplace_back(boot.begin(), boot.end());
  }
  print_markdown_table(out, {"region", "used", "free", "size", "use%", "addresses"},
                       {false, true, true, true, true, false}, rows);
}

// Lists every section of every shown region. Only the section name is escaped; region names and
// byte counts come from the tool itself.
void print_sections(std::ostream& out, const file_usage& usage) {
  markdown_rows rows;
  for (const region_kind region : shown_regions(usage))
    for (const section_use& section : usage.regions[region].sections)
      rows.push_back({region_name(region), markdown_text(section.name), std::to_string(section.bytes)});
  print_markdown_table(out, {"region", "section", "bytes"}, {false, false, true}, rows);
}

// summarise_members picks the members that get a row of their own. The rest are folded into one
// "(N others)" row, so each region's rows still add up to its total.
void print_members(std::ostream& out, const file_usage& usage) {
  markdown_rows rows;
  for (const region_kind region : shown_regions(usage)) {
    const member_summary summary = summarise_members(usage, region);
    for (const member_use* member : summary.listed)
      rows.push_back({region_name(region), markdown_text(member->name), std::to_string(member->used[region])});
    if (summary.other_count != 0)
      rows.push_back({region_name(region), others_text(summary.other_count), std::to_string(summary.other_bytes)});
  }
  // The blank line ends the sections table. Without it, this heading would be read as more rows of
  // that table.
  out << '\n';
  print_markdown_table(out, {"region", "member", "bytes"}, {false, false, true}, rows);
}

// Regions with nothing used are skipped. Each listed symbol's address is "-" when it has none.
void print_symbols(std::ostream& out, const file_usage& usage, std::size_t listed) {
  markdown_rows rows;
  for (const region_kind region : shown_regions(usage)) {
    const region_use& use = usage.regions[region];
    if (use.used == 0) continue;
    const symbol_summary summary = summarise_symbols(use, listed);
    for (const symbol_use& symbol : summary.listed)
      rows.push_back({region_name(region), markdown_text(symbol.name), kind_name(symbol.kind),
                      markdown_text(symbol.section), symbol.address ? address_text(*symbol.address) : "-",
                      std::to_string(symbol.bytes)});
    if (summary.other_count != 0)
      rows.push_back(
          {region_name(region), others_text(summary.other_count), "", "", "", std::to_string(summary.other_bytes)});
    // This row is added even when the unattributed figure is 0, so every region shows how much no
    // symbol accounts for.
    rows.push_back({region_name(region), "(unattributed)", "", "", "", std::to_string(summary.unattributed)});
  }
  out << '\n';
  print_markdown_table(out, {"region", "symbol", "kind", "section", "address", "bytes"},
                       {false, false, false, false, false, true}, rows);
}

// "% of device" shows old and new as "a -> b". Both that column and "free" show "-" when the
// device gives no size for the region.
void print_region_changes(std::ostream& out, const comparison& compared) {
  markdown_rows rows;
  for (const region_diff& region : compared.diff.regions) {
    const std::optional<std::uint64_t> size = compared.limits.sizes[region.region];
    const diff_row& row = region.total;
    rows.push_back({row.name, std::to_string(row.old_value), std::to_string(row.new_value),
                    change_text(row.old_value, row.new_value),
                    size ? percent_of(row.old_value, size) + " -> " + percent_of(row.new_value, size) : "-",
                    size ? free_text(row.new_value, *size) : "-"});
  }
  print_markdown_table(out, {"region", "old", "new", "change", "% of device", "free"},
                       {false, true, true, true, true, true}, rows);
}

// Only sections whose size changed get a row. With none changed, the heading and rule still print.
void print_section_changes(std::ostream& out, const usage_diff& diff) {
  markdown_rows rows;
  for (const region_diff& region : diff.regions)
    for (const diff_row& row : region.sections)
      if (row.old_value != row.new_value)
        rows.push_back({region.total.name, markdown_text(row.name), std::to_string(row.old_value),
                        std::to_string(row.new_value), change_text(row.old_value, row.new_value)});
  print_markdown_table(out, {"region", "section", "old", "new", "change"}, {false, false, true, true, true}, rows);
}

// Takes the first `shown` entries of diff.symbols. For example, with listed 10 and 25 changes the
// heading reads "Symbols changed: 10 largest of 25"; with 4 changes it reads "Symbols changed: 4".
void print_symbol_changes(std::ostream& out, const usage_diff& diff, std::size_t listed) {
  const std::size_t shown = std::min(listed, diff.symbols.size());
  out << "\nSymbols changed: " << (shown < diff.symbols.size() ? std::to_string(shown) + " largest of " : "")
      << diff.symbols.size() << "\n\n";
  markdown_rows rows;
  for (std::size_t i = 0; i < shown; ++i) {
    const symbol_change& change = diff.symbols[i];
    rows.push_back({region_name(change.region), markdown_text(change.name), std::to_string(change.old_bytes),
                    std::to_string(change.new_bytes), change_text(change.old_bytes, change.new_bytes),
                    change_word(change)});
  }
  print_markdown_table(out, {"region", "symbol", "old", "new", "change", "status"},
                       {false, false, true, true, true, false}, rows);
}

// Keeps only the stream and the symbol count from the options. `written_` counts the files written
// so far.
class markdown_writer final : public report_writer {
 public:
  markdown_writer(std::ostream& out, const writer_options& options) : out_(out), symbols_(options.symbols) {}

  // The verdict on the first line, the region table and the messages; sections and symbols folded.
  void write_file(const file_report& report) override {
    const file_usage& usage = report.usage;
    // The test uses the old count, so a blank line separates each file's report from the one
    // before, from the second file on.
    if (written_++ != 0) out_ << '\n';
    // layout_text gets false here, so the heading never carries the EEPROM-image remark.
    out_ << "**" << verdict_name(report.judged) << "**: " << markdown_text(usage.file) << ", "
         << markdown_text(device_text(report.limits)) << markdown_text(layout_text(usage.layout, false))
         << markdown_text(members_text(usage)) << "\n\n";
    print_region_table(out_, report);
    print_markdown_messages(out_, report.judged.failures, report.judged.warnings, report.judged.notes);
    // The blank line after the summary ends the HTML block. This lets GitHub parse the tables
    // inside <details> as Markdown.
    out_ << "\n<details><summary>Sections" << (symbols_ ? " and symbols" : "") << "</summary>\n\n";
    print_sections(out_, usage);
    if (!usage.members.empty()) print_members(out_, usage);
    if (symbols_) print_symbols(out_, usage, *symbols_);
    // The blank line closes the last table before the closing tag.
    out_ << "\n</details>\n";
  }

  void finish_files() override {}

  // The verdict on the new file (with the failures of --max-growth) first, the region table, the
  // rest folded.
  void write_comparison(const comparison& compared) override {
    // When nothing changed, the report is this one line.
    out_ << "**" << comparison_outcome(compared) << "**: " << markdown_text(compared.old_usage.file) << " -> "
         << markdown_text(compared.new_usage.file) << ", " << markdown_text(device_text(compared.limits));
    if (compared.diff.identical) {
      out_ << ": no change\n";
      return;
    }
    out_ << "\n\n";
    print_region_changes(out_, compared);
    // Growth failures are appended to the verdict's own failures so both show as unprefixed
    // bullets. Notes are left out of comparisons.
    std::vector<std::string> failures = compared.judged.failures;
    failures.insert(failures.end(), compared.growth.begin(), compared.growth.end());
    print_markdown_messages(out_, failures, compared.judged.warnings, {});
    out_ << "\n<details><summary>Sections" << (symbols_ ? " and symbols" : "") << " that changed</summary>\n\n";
    print_section_changes(out_, compared.diff);
    if (symbols_) print_symbol_changes(out_, compared.diff, *symbols_);
    out_ << "\n</details>\n";
  }

 private:
  std::ostream& out_;
  std::optional<std::size_t> symbols_;
  std::size_t written_ = 0;
};

}  // namespace

// shown_text runs first, so a control byte arrives as \xNN and its backslash is then escaped too:
// "bell\x07" becomes "bell\\x07". Each listed character gets one backslash, so "a*b" becomes
// "a\*b". Escaping "|" keeps a name from ending a table cell.
std::string markdown_text(std::string_view text) {
  // Every character that can start markup, end a table cell or an HTML entity is escaped; control
  // bytes are already \xNN.
  std::string escaped;
  for (const char c : shown_text(text)) {
    if (std::strchr("\\`*_[]<>|~&#!", c) != nullptr) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The returned writer holds a reference to `out`.
std::unique_ptr<report_writer> make_markdown_writer(std::ostream& out, const writer_options& options) {
  return std::make_unique<markdown_writer>(out, options);
}

}  // namespace memfit
