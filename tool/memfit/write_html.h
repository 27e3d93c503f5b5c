// The report as one self-contained HTML page: the layout of its treemaps and the escaping of its text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace memfit
