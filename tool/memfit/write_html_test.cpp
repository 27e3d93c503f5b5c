// The treemap layout and the HTML page: areas, escaping, and what the page shows for a file.
#include "tool/memfit/write_html.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <sstream>

#include "tool/memfit/writer.h"

using namespace memfit;

namespace {

// Two tiles count as overlapping only when their interiors cross by more than the slack on both
// axes, so tiles that merely share an edge pass: a at x 0 with width 50 and b at x 50 give
// 50.000001 < 50, which is false.
bool overlaps(const tile& a, const tile& b) {
  constexpr double slack = 1e-6;
  return a.x + slack < b.x + b.width && b.x + slack < a.x + a.width && a.y + slack < b.y + b.height &&
         b.y + slack < a.y + a.height;
}

// Each case checks three properties: each tile's area matches its share of the whole, each tile
// stays inside the given area, and no two tiles overlap.
TEST(Squarify, AreasProportionalInsideAndApart) {
  struct layout_case {
    const char* what;
    std::vector<std::uint64_t> values;
    tile area;
  };
  // In "huge and tiny" each 1 expects an area far below the tolerance, so those tiles are held
  // only to staying inside and apart. "with a zero" expects an area of 0 for its middle tile.
  const layout_case cases[] = {
      {"one", {7}, {0, 0, 100, 50}},
      {"classic six", {6, 6, 4, 3, 2, 2, 1}, {0, 0, 600, 400}},
      {"tall area", {50, 30, 20}, {10, 20, 40, 300}},
      {"with a zero", {9, 0, 1}, {0, 0, 100, 100}},
      {"many equal", std::vector<std::uint64_t>(1000, 3), {0, 0, 960, 320}},
      {"huge and tiny", {0xffffffffffffULL, 1, 1}, {0, 0, 960, 320}},
  };
  for (const layout_case& c : cases) {
    const std::vector<tile> tiles = squarify(c.values, c.area);
    ASSERT_EQ(tiles.size(), c.values.size()) << c.what;
    // The sum is taken in 64 bits and only then turned into a double, so the large value in "huge
    // and tiny" is added without rounding first.
    const double total = static_cast<double>(std::accumulate(c.values.begin(), c.values.end(), std::uint64_t{0}));
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      const tile& t = tiles[i];
      // In "classic six" the values total 24 on 600 by 400, so a 6 expects 240000 * 6 / 24 = 60000
      // square pixels, within 1e-6 of the whole area, which is 0.24.
      const double expected = static_cast<double>(c.values[i]) / total * c.area.width * c.area.height;
      EXPECT_NEAR(t.width * t.height, expected, 1e-6 * c.area.width * c.area.height) << c.what << " " << i;
      // Bounds allow 1e-6 for rounding, so edges computed by summing widths may land a hair
      // outside.
      EXPECT_GE(t.x, c.area.x - 1e-6) << c.what << " " << i;
      EXPECT_GE(t.y, c.area.y - 1e-6) << c.what << " " << i;
      EXPECT_LE(t.x + t.width, c.area.x + c.area.width + 1e-6) << c.what << " " << i;
      EXPECT_LE(t.y + t.height, c.area.y + c.area.height + 1e-6) << c.what << " " << i;
      // Each tile is compared only with earlier ones, so every pair is checked once.
      for (std::size_t j = 0; j < i; ++j) EXPECT_FALSE(overlaps(t, tiles[j])) << c.what << " " << i << "/" << j;
    }
  }
}

// Four equal values on a 100 by 100 square must come out as four 50 by 50 squares, which tests the
// aspect-ratio choice as well as the areas.
TEST(Squarify, EqualValuesOnASquareAreSquares) {
  const std::vector<tile> tiles = squarify({1, 1, 1, 1}, {0, 0, 100, 100});
  for (const tile& t : tiles) {
    EXPECT_NEAR(t.width, 50, 1e-9);
    EXPECT_NEAR(t.height, 50, 1e-9);
  }
}

// All-zero values leave nothing to divide by, and a zero-width area has no room; in both cases
// every tile must have zero area.
TEST(Squarify, NothingToLayGivesEmptyTiles) {
  for (const tile& t : squarify({0, 0}, {0, 0, 100, 100})) EXPECT_EQ(t.width * t.height, 0);
  for (const tile& t : squarify({5}, {0, 0, 0, 100})) EXPECT_EQ(t.width * t.height, 0);
}

TEST(HtmlText, MarkupIsShownAsText) {
  struct text_case {
    const char* raw;
    const char* shown;
  };
  // "&amp;" becoming "&amp;amp;" shows that existing entities are escaped again rather than passed
  // through. Quotes are escaped so that the text is also usable inside attribute values.
  const text_case cases[] = {
      {"main", "main"},       {"<script>", "&lt;script&gt;"},
      {"a&b", "a&amp;b"},     {"\"q\" 'a'", "&quot;q&quot; &#39;a&#39;"},
      {"&amp;", "&amp;amp;"},
  };
  for (const text_case& c : cases) EXPECT_EQ(html_text(c.raw), c.shown) << c.raw;
}

// Flash holds 1000 bytes: .text has 900, of which the two symbols cover 600 + 200, leaving 100
// unclaimed. RAM holds 300 in .bss. The file name carries markup to test escaping in the heading.
file_usage sample_usage() {
  file_usage usage;
  usage.file = "<b>prog.elf</b>";
  region_use& flash = usage.regions[region_kind::flash];
  flash.used = 1000;
  flash.present = true;
  flash.sections = {{".text", 900}, {".data", 100}};
  flash.spans = {{0, 1000}};
  flash.symbols = {{"<script>", ".text", symbol_kind::code, 600, 600, 0},
                   {"main", ".text", symbol_kind::code, 200, 200, 0x258}};
  usage.regions[region_kind::ram].used = 300;
  usage.regions[region_kind::ram].present = true;
  usage.regions[region_kind::ram].sections = {{".bss", 300}};
  return usage;
}

// Limits of 2048 flash and 256 RAM, with no EEPROM size, make RAM 300 - 256 = 44 bytes over. Flash
// shows 1000 used, 2048 - 1000 = 1048 free and 1000 / 2048 = 48.8%.
TEST(HtmlPage, ShowsFiguresTilesAndEscapedNames) {
  const file_usage usage = sample_usage();
  device_limits limits;
  limits.name = "tiny";
  limits.source = "options";
  limits.sizes = {2048, 256, std::nullopt};
  verdict judged;
  judged.failures.push_back("ram: over by 44 bytes");
  std::ostringstream page;
  const std::unique_ptr<report_writer> writer = make_writer(report_format::html, page, {});
  writer->write_file({usage, limits, judged});
  writer->finish_files();
  // The page is read only after finish_files.
  const std::string text = page.str();
  const char* expected[] = {
      "<h1>does not fit: &lt;b&gt;prog.elf&lt;/b&gt;</h1>",
      "<svg class=\"treemap\" data-region=\"flash\"",
      "<svg class=\"treemap\" data-region=\"ram\"",
      "<p>Nothing in eeprom.</p>",
      "<title>&lt;script&gt;\n600 bytes\naddress 0x0000\nsection .text in flash</title>",
      ">&lt;script&gt; 600</text>",
      // The .text section holds 100 bytes that no symbol covers.
      "<g class=\"symbol s0 rest\"><title>no symbol: 100 bytes\nsection .text</title>",
      "<td class=\"n\">1000</td><td class=\"n\">1048</td><td class=\"n\">2048</td><td class=\"n\">48.8%</td>",
      "<span class=\"failure\">over by 44 bytes</span>",
      "<li class=\"failure\">ram: over by 44 bytes</li>",
  };
  for (const char* part : expected) EXPECT_NE(text.find(part), std::string::npos) << part;
  // Any "<script" would mean a symbol name went out unescaped or the page carries a script.
  EXPECT_EQ(text.find("<script"), std::string::npos);
  // No "http" anywhere means the page pulls in nothing from outside.
  EXPECT_EQ(text.find("http"), std::string::npos);
}

// Old symbol sizes of 500 and 300 against new ones of 600 and 200 make <script> grow by 100 and
// main shrink by 100. The flash total stays the same.
TEST(HtmlPage, DiffMarksGrowthAndShrinkage) {
  file_usage old_usage = sample_usage();
  old_usage.file = "old.elf";
  old_usage.regions[region_kind::flash].symbols[0].bytes = 500;
  old_usage.regions[region_kind::flash].symbols[1].bytes = 300;
  file_usage new_usage = sample_usage();
  new_usage.file = "new.elf";
  device_limits limits;
  limits.source = "options";
  limits.sizes = {2048, 512, 1024};
  const usage_diff diff = compare_usage(old_usage, new_usage);
  const verdict judged;
  const std::vector<std::string> growth;
  std::ostringstream page;
  make_writer(report_format::html, page, {})->write_comparison({old_usage, new_usage, limits, judged, diff, growth});
  const std::string text = page.str();
  const char* expected[] = {
      "<h1>fits: old.elf &rarr; new.elf</h1>",
      "<g class=\"symbol s0 grown\"><title>&lt;script&gt;\n600 bytes",
      "<g class=\"symbol s0 shrunk\"><title>main\n200 bytes",
      "<tr class=\"change grown\"><td>flash</td><td>symbol</td><td>&lt;script&gt;</td><td class=\"n\">500</td>"
      "<td class=\"n\">600</td><td class=\"n\">+100</td><td>grown</td></tr>",
      "<tr class=\"change shrunk\"><td>flash</td><td>symbol</td><td>main</td><td class=\"n\">300</td>"
      "<td class=\"n\">200</td><td class=\"n\">-100</td><td>shrunk</td></tr>",
  };
  for (const char* part : expected) EXPECT_NE(text.find(part), std::string::npos) << part;
}

}  // namespace
