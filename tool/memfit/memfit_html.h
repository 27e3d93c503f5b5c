// The report as one self-contained HTML page: a bar per region and a treemap of sections and symbols.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tool/memfit/memfit_report.h"

namespace memfit {

/// A rectangle of a treemap, in pixels.
struct tile {
  double x = 0, y = 0, width = 0, height = 0;
};

/// Squarified treemap: one tile per value, in the order given (largest first lays out best), each
/// with an area proportional to its value, filling `area`; a zero value gets an empty tile.
[[nodiscard]] std::vector<tile> squarify(const std::vector<std::uint64_t>& values, tile area);

/// `text` for HTML text or an attribute value: shown as it is, never as markup.
[[nodiscard]] std::string html_text(std::string_view text);

/// The page's head and style; once, before the first file.
void print_html_start(std::ostream& out);
/// One file: its verdict, a bar per region with the figures beside it, and a treemap per region.
void print_html_file(std::ostream& out, const file_usage& usage, const device_limits& limits, const verdict& judged);
/// The end of the page.
void print_html_end(std::ostream& out);

/// A comparison as a whole page: the new file's treemaps with what grew and shrank marked, and a
/// table of the `listed` largest changes.
void print_html_diff(std::ostream& out, const diff_sides& sides, const verdict& judged,
                     const std::vector<std::string>& growth, std::size_t listed);

}  // namespace memfit
