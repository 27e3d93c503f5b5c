// Choosing the writer of a format, and the figures and headings every writer shows alike.
#include "tool/memfit/writer.h"

#include "tool/memfit/report_text.h"

namespace memfit {

namespace {

using writer_maker = std::unique_ptr<report_writer> (*)(std::ostream&, const writer_options&);
// In the order of report_format.
constexpr std::array<writer_maker, 4> writer_makers = {make_table_writer, make_json_writer, make_markdown_writer,
                                                       make_html_writer};
// Ties the maker count to the format names, so a format added without a maker fails to compile.
static_assert(writer_makers.size() == report_format_names.size());

}  // namespace

std::unique_ptr<report_writer> make_writer(report_format format, std::ostream& out, const writer_options& options) {
  // The enum's value indexes the array, so writer_makers must stay in the order of report_format.
  return writer_makers[static_cast<std::size_t>(format)](out, options);
}

// Three cases: no source gives "no device limits"; a source without a name gives "limits from
// options", as in the table test; otherwise the output is the name, an optional " on <board>", and
// the source in parentheses. Only the name goes through shown_text.
std::string device_text(const device_limits& limits) {
  if (limits.source.empty()) return "no device limits";
  if (limits.name.empty()) return "limits from " + limits.source;
  const std::string on_board = limits.board.empty() ? "" : " on " + limits.board;
  return shown_text(limits.name) + on_board + " (" + limits.source + ")";
}

std::string layout_text(layout_kind layout, bool eeprom_image) {
  if (layout == layout_kind::names) return "; regions by section name (not linked)";
  if (layout == layout_kind::image && eeprom_image) return "; image from address 0 counted as eeprom";
  return "";
}

std::string members_text(const file_usage& usage) {
  if (usage.members.empty()) return "";
  return "; " + counted(usage.members.size(), " member", " members");
}

// The address range runs from the start of the first span to the end of the last, so gaps between
// spans are not shown. With no spans, it is "-".
region_figures figures_of(const file_usage& usage, const device_limits& limits, region_kind region, bool human_sizes) {
  const region_use& use = usage.regions[region];
  const std::optional<std::uint64_t> size = limits.sizes[region];
  return {region_name(region),
          size_text(use.used, human_sizes),
          size ? free_text(use.used, *size, human_sizes) : "-",
          size ? size_text(*size, human_sizes) : "-",
          percent_of(use.used, size),
          use.spans.empty() ? "-" : span_text({use.spans.front().first, use.spans.back().end})};
}

region_figures bootloader_figures(const device_limits& limits) {
  // The bootloader starts right where the flash size ends, which requires the limits to give a
  // flash size. Its free figure is always 0 and its use always 100.0%.
  const std::uint64_t start = *limits.sizes[region_kind::flash];
  return {"bootloader", std::to_string(limits.boot_size),
          "0",          std::to_string(limits.boot_size),
          "100.0%",     span_text({start, start + limits.boot_size})};
}

}  // namespace memfit
