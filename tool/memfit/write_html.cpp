// The report as one self-contained HTML page: bars, squarified treemaps as SVG, no script and no network.
#include "tool/memfit/write_html.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <utility>

#include "tool/memfit/report_text.h"
#include "tool/memfit/writer.h"

namespace memfit {

namespace {

// Each region's treemap fills one 960 by 320 area, so the bytes per pixel, and with them what
// fold_small folds, depend on the region's total.
constexpr double map_width = 960;
constexpr double map_height = 320;
// print_bar scales the size plus the bootloader reserve, or the use if that is more, to this
// width.
constexpr double bar_width = 480;
constexpr double bar_height = 20;
// A label of 12 px text fits where the tile is this tall and wide enough for its characters.
constexpr double label_height = 16;
// An approximate advance for one 12 px character. print_tile counts the label's bytes, so a
// multi-byte UTF-8 name is judged wider than it draws.
constexpr double char_width = 7.2;
// Tiles smaller than this many square pixels cannot be seen or pointed at; they are drawn as one.
constexpr double smallest_tile = 9;
// A section tile this large keeps a band at its top for its own name.
constexpr double section_heading = 16;

// The three tables below are indexed by this enum, so their entries must stay in the order none,
// grown, shrunk.
enum class change_mark : std::uint8_t { none, grown, shrunk };
constexpr std::array<const char*, 3> change_classes = {"", " grown", " shrunk"};
constexpr std::array<const char*, 3> change_words = {"", "grown", "shrunk"};
// Prefixed to a tile's label, so a grown tile reads "+ main 120"; it also counts toward whether
// the label fits.
constexpr std::array<const char*, 3> change_signs = {"", "+ ", "- "};
const char* class_of(change_mark change) { return change_classes[static_cast<std::size_t>(change)]; }
const char* word_of(change_mark change) { return change_words[static_cast<std::size_t>(change)]; }
const char* sign_of(change_mark change) { return change_signs[static_cast<std::size_t>(change)]; }

// The colours live in CSS so the dark scheme and print can change them; patterns mark what colour
// alone would not tell apart in grey or to a reader who cannot see the difference in hue.
constexpr const char* page_style = R"page(<style>
:root{color-scheme:light dark;--bg:#fff;--fg:#111;--line:#555;--free:#eee;--used:#3b6ea8;--over:#b2182b;
--boot:#777;--s0:#c6dbef;--s1:#fdd9a0;--s2:#c7e9c0;--s3:#dadaeb;--s4:#f4cae4;--s5:#e5d8bd;
--grown:#d6604d;--shrunk:#4393c3;--ink:#111}
@media (prefers-color-scheme:dark){:root{--bg:#121212;--fg:#eee;--line:#aaa;--free:#2a2a2a;--used:#6fa8dc;
--over:#f4a582;--boot:#999;--s0:#1f4e79;--s1:#7a4a00;--s2:#2d5a27;--s3:#45405e;--s4:#6b2f5a;--s5:#5c4d2e;
--grown:#b2182b;--shrunk:#2166ac;--ink:#eee}}
@media print{:root{--bg:#fff;--fg:#000;--ink:#000}}
body{background:var(--bg);color:var(--fg);font:14px/1.4 system-ui,sans-serif;margin:1em 2em}
h1{font-size:20px}h2{font-size:18px}h3{font-size:16px;margin:1em 0 .3em}
table{border-collapse:collapse}td,th{padding:2px 8px;text-align:left;font-size:14px}
td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}
svg text{font:12px system-ui,sans-serif;fill:var(--ink);paint-order:stroke;stroke:var(--bg);stroke-width:3px}
svg .frame{fill:none;stroke:var(--line)}
.bar .used{fill:var(--used)}.bar .free{fill:var(--free)}
.bar .over{fill:url(#over-pattern)}.bar .boot{fill:url(#boot-pattern)}
.treemap .tile{stroke:var(--bg);stroke-width:1}.treemap .section>rect{stroke:var(--line);stroke-width:2}
.s0>rect{fill:var(--s0)}.s1>rect{fill:var(--s1)}.s2>rect{fill:var(--s2)}
.s3>rect{fill:var(--s3)}.s4>rect{fill:var(--s4)}.s5>rect{fill:var(--s5)}
.symbol.rest>rect{fill:var(--free)}.grown>rect{fill:url(#grown-pattern)}.shrunk>rect{fill:url(#shrunk-pattern)}
.failure{color:var(--over);font-weight:bold}.key rect{stroke:var(--line)}
</style>
)page";

// Diagonal hatching for the bytes over the limit and for growth, dots for shrinkage, cross-hatching
// for the bootloader: the marks survive grey-scale printing.
constexpr const char* page_patterns =
    R"page(<svg width="0" height="0" style="position:absolute" aria-hidden="true"><defs>
<pattern id="over-pattern" width="6" height="6" patternUnits="userSpaceOnUse" patternTransform="rotate(45)"><rect width="6" height="6" style="fill:var(--over)"/><line x1="0" y1="0" x2="0" y2="6" style="stroke:var(--bg);stroke-width:2"/></pattern>
<pattern id="boot-pattern" width="6" height="6" patternUnits="userSpaceOnUse"><rect width="6" height="6" style="fill:var(--boot)"/><path d="M0 0L6 6M6 0L0 6" style="stroke:var(--bg);stroke-width:1"/></pattern>
<pattern id="grown-pattern" width="8" height="8" patternUnits="userSpaceOnUse" patternTransform="rotate(45)"><rect width="8" height="8" style="fill:var(--grown)"/><line x1="0" y1="0" x2="0" y2="8" style="stroke:var(--bg);stroke-width:3"/></pattern>
<pattern id="shrunk-pattern" width="8" height="8" patternUnits="userSpaceOnUse"><rect width="8" height="8" style="fill:var(--shrunk)"/><circle cx="4" cy="4" r="1.6" style="fill:var(--bg)"/></pattern>
</defs></svg>
)page";

// SVG coordinates are written with one decimal; 12.345 becomes "12.3".
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Worst aspect ratio of a row of values (already scaled to areas) laid along a side of `side`.
double worst_ratio(double sum, double smallest, double largest, double side) {
  const double length = sum / side;
  return std::max(largest / (length * length), (length * length) / smallest);
}

// Lays values [first, last) as one row along the shorter side of `area` and returns what is left.
tile lay_row(const std::vector<double>& areas, std::size_t first, std::size_t last, double sum, tile area,
             std::vector<tile>& out) {
  // A wide area gets a column at its left and a tall one a row at its top. For example, 61440
  // square px laid in 960x320 makes a column 192 wide, leaving 768x320.
  const bool along_width = area.width >= area.height;
  const double side = along_width ? area.height : area.width;
  // A zero side or thickness gives zero-sized tiles instead of a division by zero.
  const double thickness = side > 0 ? sum / side : 0;
  double offset = 0;
  for (std::size_t i = first; i < last; ++i) {
    const double length = thickness > 0 ? areas[i] / thickness : 0;
    out[i] = along_width ? tile{area.x, area.y + offset, thickness, length}
                         : tile{area.x + offset, area.y, length, thickness};
    offset += length;
  }
  // The clamp keeps rounding from leaving a remainder of negative width for the next row.
  if (along_width) return {area.x + thickness, area.y, std::max(0.0, area.width - thickness), area.height};
  return {area.x, area.y + thickness, area.width, std::max(0.0, area.height - thickness)};
}

// Tooltip and label of one tile.
struct tile_text {
  std::string title;
  std::string label;
  change_mark change = change_mark::none;
  std::size_t shade = 0;
  bool rest = false;  // the bytes of no symbol, or of symbols too small to draw
};

// The group's classes, for example "symbol s2 rest grown", are what the CSS selects fills and
// patterns by. The title comes first in the group so it serves as the tooltip of the whole tile.
void print_tile(std::ostream& out, const tile& where, const tile_text& text, const char* kind) {
  out << "<g class=\"" << kind << " s" << text.shade << (text.rest ? " rest" : "") << class_of(text.change)
      << "\"><title>" << html_text(text.title) << "</title><rect class=\"tile\" x=\"" << number(where.x) << "\" y=\""
      << number(where.y) << "\" width=\"" << number(where.width) << "\" height=\"" << number(where.height) << "\"/>";
  const std::string label = sign_of(text.change) + text.label;
  // A label is drawn only if the tile is at least 16 px tall and as wide as its characters plus 3
  // px padding on each side. For example, "main 120" (8 characters) needs 63.6 px.
  if (where.height >= label_height && where.width >= static_cast<double>(label.size()) * char_width + 6)
    out << "<text x=\"" << number(where.x + 3) << "\" y=\"" << number(where.y + 13) << "\">" << html_text(label)
        << "</text>";
  out << "</g>\n";
}

// What changed between the two files, by region and name, looked up while the new file is drawn.
struct change_index {
  // Keys pair the region with the name, so sections or symbols of one name in different regions
  // keep their own marks.
  std::map<std::pair<region_kind, std::string>, change_mark> sections;
  std::map<std::pair<region_kind, std::string>, change_mark> symbols;
};

change_mark mark_of(std::uint64_t old_value, std::uint64_t new_value) {
  if (new_value > old_value) return change_mark::grown;
  return new_value < old_value ? change_mark::shrunk : change_mark::none;
}

// A null table means no comparison is drawn, so nothing is marked.
change_mark find_mark(const std::map<std::pair<region_kind, std::string>, change_mark>* marks, region_kind region,
                      const std::string& name) {
  if (marks == nullptr) return change_mark::none;
  const auto found = marks->find({region, name});
  return found == marks->end() ? change_mark::none : found->second;
}

// One region's treemap: its symbols by section, found once rather than once per section.
struct treemap_source {
  const file_usage& usage;
  region_kind region;
  std::unordered_map<std::string_view, std::vector<const symbol_use*>> symbols;
  const change_index* changes = nullptr;
};

struct tile_item {
  std::uint64_t bytes = 0;
  tile_text text;
  // Member tiles and folded tiles leave this null; print_section_tile then draws no symbols inside
  // them.
  const section_use* section = nullptr;  // a section's tile is divided into its symbols
};

// Tiles too small to be seen or pointed at become one, which also bounds the page's size.
void fold_small(std::vector<tile_item>& items, double pixels_per_byte, const char* one, const char* many,
                const std::string& where, std::size_t shade) {
  // Items are kept in their order and the small ones are summed into one "rest" tile at the end.
  // For example, at 0.5 px per byte a 17-byte item covers 8.5 px and is folded. The folded tile is
  // kept even when it is itself below 9 px.
  std::uint64_t small_bytes = 0;
  std::size_t small_count = 0;
  std::vector<tile_item> kept;
  for (tile_item& item : items) {
    if (static_cast<double>(item.bytes) * pixels_per_byte >= smallest_tile) {
      kept.push_back(std::move(item));
      continue;
    }
    small_bytes += item.bytes;
    ++small_count;
  }
  items = std::move(kept);
  if (small_count == 0) return;
  const std::string what = std::to_string(small_count) + " " + (small_count == 1 ? one : many);
  // `where` begins with a newline, so the tooltip reads, for example, "3 small symbols, 40 bytes"
  // with "section .text" on the next line.
  items.push_back({small_bytes, {what + ", " + bytes_text(small_bytes) + where, what, change_mark::none, shade, true}});
}

std::string symbol_title(const symbol_use& symbol, region_kind region, change_mark change) {
  std::string title = shown_text(symbol.name) + "\n" + bytes_text(symbol.bytes);
  // The size is shown only when it differs from the bytes, that is when symbols earlier in address
  // order already covered part of this one.
  if (symbol.size != symbol.bytes) title += " (size " + std::to_string(symbol.size) + ")";
  if (symbol.address) title += "\naddress " + address_text(*symbol.address);
  title += "\nsection " + shown_text(symbol.section) + " in " + region_name(region);
  if (change != change_mark::none) title += "\n" + std::string(word_of(change));
  return title;
}

std::vector<std::uint64_t> values_of(const std::vector<tile_item>& items) {
  std::vector<std::uint64_t> values;
  values.reserve(items.size());
  for (const tile_item& item : items) values.push_back(item.bytes);
  return values;
}

// Summed as a double: the bytes of a damaged file may add up past 64 bits.
double total_bytes(const std::vector<tile_item>& items) {
  double total = 0;
  for (const tile_item& item : items) total += static_cast<double>(item.bytes);
  return total;
}

// squarify returns one tile per value in the same order, so tiles[i] is the place of items[i].
void print_items(std::ostream& out, const std::vector<tile_item>& items, tile area, const char* kind) {
  const std::vector<tile> tiles = squarify(values_of(items), area);
  for (std::size_t i = 0; i < tiles.size(); ++i) print_tile(out, tiles[i], items[i].text, kind);
}

// One section's symbols within its tile: the largest that can be seen, the rest as one tile, and
// the bytes no symbol covers as another.
void print_section_symbols(std::ostream& out, const treemap_source& source, const section_use& section, tile inside,
                           std::size_t shade) {
  // A section that no sized symbol covers has no entry and stays one undivided tile.
  const auto found = source.symbols.find(section.name);
  if (found == source.symbols.end()) return;
  // A symbol's bytes are distinct addresses of the region, so they add up to at most its size.
  std::uint64_t covered = 0;
  for (const symbol_use* symbol : found->second) covered += symbol->bytes;
  // The items laid below add up to exactly max(covered, section.bytes). This is the same total
  // squarify will scale by, so the folding threshold matches the drawn areas.
  const double total = static_cast<double>(std::max(covered, section.bytes));
  const double pixels_per_byte = total == 0 ? 0 : inside.width * inside.height / total;
  const std::string where = "\nsection " + shown_text(section.name);
  std::vector<tile_item> items;
  for (const symbol_use* symbol : found->second) {
    // A tile this small will be folded, so no title or label is built for it.
    if (static_cast<double>(symbol->bytes) * pixels_per_byte < smallest_tile) {
      items.push_back({symbol->bytes, {}});  // folded below; its text is never shown
      continue;
    }
    const change_mark change =
        find_mark(source.changes ? &source.changes->symbols : nullptr, source.region, symbol->name);
    items.push_back({symbol->bytes,
                     {symbol_title(*symbol, source.region, change),
                      shown_text(symbol->name) + " " + std::to_string(symbol->bytes), change, shade}});
  }
  fold_small(items, pixels_per_byte, "small symbol", "small symbols", where, shade);
  // The uncovered bytes are added after folding, so they are never merged into "small symbols" and
  // always keep their own tile at the end.
  if (section.bytes > covered)
    items.push_back(
        {section.bytes - covered,
         {"no symbol: " + bytes_text(section.bytes - covered) + where, "(no symbol)", change_mark::none, shade, true}});
  print_items(out, items, inside, "symbol");
}

void print_section_tile(std::ostream& out, const treemap_source& source, const tile_item& item, tile where) {
  print_tile(out, where, item.text, "section");
  // Symbols are drawn only in a tile at least 40 px tall (two headings plus 8) and 40 px wide.
  // Inside, 2 px margins and the 16 px heading band are left clear. For example, a 100x60 tile
  // gets a 96x38 area at (x+2, y+18).
  const bool headed = where.height >= 2 * section_heading + 8 && where.width >= 40;
  if (!headed || item.section == nullptr) return;
  const tile inside{where.x + 2, where.y + section_heading + 2, where.width - 4, where.height - section_heading - 4};
  print_section_symbols(out, source, *item.section, inside, item.text.shade);
}

std::vector<tile_item> section_items(const treemap_source& source, const std::vector<section_use>& sections) {
  std::vector<tile_item> items;
  for (const section_use& section : sections) {
    // Empty sections get no tile and take no shade.
    if (section.bytes == 0) continue;
    const change_mark change =
        find_mark(source.changes ? &source.changes->sections : nullptr, source.region, section.name);
    const std::string name = shown_text(section.name);
    items.push_back({section.bytes,
                     {name + "\n" + bytes_text(section.bytes) + "\nsection in " + region_name(source.region) +
                          (change != change_mark::none ? "\n" + std::string(word_of(change)) : ""),
                      name + " " + std::to_string(section.bytes), change, items.size() % 6},
                     &section});
  }
  return items;
}

// An archive taken as a whole is divided into its members, which name where the bytes come from.
std::vector<tile_item> member_items(const file_usage& usage, region_kind region) {
  std::vector<tile_item> items;
  for (const member_use& member : usage.members) {
    // Members with no bytes in this region are left out, as empty sections are.
    if (member.used[region] == 0) continue;
    const std::string name = shown_text(member.name);
    items.push_back({member.used[region],
                     {name + "\n" + bytes_text(member.used[region]) + "\nmember, in " + region_name(region),
                      name + " " + std::to_string(member.used[region]), change_mark::none, items.size() % 6}});
  }
  return items;
}

void print_treemap(std::ostream& out, const file_usage& usage, region_kind region, const change_index* changes) {
  const region_use& use = usage.regions[region];
  out << "<h3>" << region_name(region) << "</h3>\n";
  treemap_source source{usage, region, {}, changes};
  // Sections of one name merge into one tile. Because symbols are looked up by section name, that
  // tile gathers every symbol of the name.
  const std::vector<section_use> sections = merged_sections(use.sections);
  const bool by_member = !usage.members.empty();
  // An archive measured as a whole is shown by member, with no sections or symbols inside.
  std::vector<tile_item> items = by_member ? member_items(usage, region) : section_items(source, sections);
  // Every item kept here has bytes, so the divisor total_bytes gives fold_small below is never
  // zero.
  if (items.empty()) {
    out << "<p>Nothing in " << region_name(region) << ".</p>\n";
    return;
  }
  // Symbols that cover no byte are skipped; the pointers point into `use.symbols`, which outlives
  // `source`.
  for (const symbol_use& symbol : use.symbols)
    if (symbol.bytes != 0) source.symbols[symbol.section].push_back(&symbol);
  // Largest first, with ties kept in their order, so squarify lays the largest tiles first, from
  // the top-left.
  std::stable_sort(items.begin(), items.end(),
                   [](const tile_item& a, const tile_item& b) { return a.bytes > b.bytes; });
  // 307200 square px divided by the region's total bytes gives the pixels per byte each item is
  // judged by.
  fold_small(items, map_width * map_height / total_bytes(items), by_member ? "small member" : "small section",
             by_member ? "small members" : "small sections", std::string("\nin ") + region_name(region), 0);
  out << "<svg class=\"treemap\" data-region=\"" << region_name(region) << "\" width=\"" << map_width << "\" height=\""
      << map_height << "\" role=\"img\" aria-label=\"" << region_name(region) << " by "
      << (by_member ? "member" : "section and symbol") << "\">\n";
  const std::vector<tile> tiles = squarify(values_of(items), {0, 0, map_width, map_height});
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    if (by_member) {
      // A member's tile is drawn plain, with no heading and nothing inside.
      print_tile(out, tiles[i], items[i].text, "member");
      continue;
    }
    print_section_tile(out, source, items[i], tiles[i]);
  }
  out << "</svg>\n";
}

// The bar's segments in bytes: used up to the limit, free, the bootloader's reserve, and what is over.
void print_bar(std::ostream& out, std::uint64_t used, std::uint64_t size, std::uint64_t boot) {
  // The bar stands for the size plus the reserve, or the use when that is more, so bytes over the
  // limit still fit in 480 px. For example, size 1000 and use 1200 give a scale of 0.4: used is
  // 400 px, free is 0 and over is 80 px from x = 400.
  const double whole = static_cast<double>(std::max(size + boot, used));
  const double scale = whole == 0 ? 0 : bar_width / whole;
  const double within = static_cast<double>(std::min(used, size)) * scale;
  const auto segment = [&out](const char* kind, double x, double width) {
    // Segments of no width are not written at all.
    if (width > 0)
      out << "<rect class=\"" << kind << "\" x=\"" << number(x) << "\" y=\"0\" width=\"" << number(width)
          << "\" height=\"" << bar_height << "\"/>";
  };
  out << "<svg class=\"bar\" width=\"" << bar_width << "\" height=\"" << bar_height << "\" aria-hidden=\"true\">";
  segment("used", 0, within);
  segment("free", within, static_cast<double>(size) * scale - within);
  segment("boot", static_cast<double>(size) * scale, static_cast<double>(boot) * scale);
  // The excess starts at the end of the size, where the bootloader segment also starts, and is
  // drawn after it, on top.
  if (used > size) segment("over", static_cast<double>(size) * scale, static_cast<double>(used - size) * scale);
  // The frame is inset by half a pixel so that its 1 px stroke falls inside the SVG.
  out << "<rect class=\"frame\" x=\"0.5\" y=\"0.5\" width=\"" << bar_width - 1 << "\" height=\"" << bar_height - 1
      << "\"/></svg>";
}

void print_region_row(std::ostream& out, const file_usage& usage, const device_limits& limits, region_kind region) {
  const region_use& use = usage.regions[region];
  const std::optional<std::uint64_t> size = limits.sizes[region];
  // Only flash has a bootloader reserve.
  const std::uint64_t boot = region == region_kind::flash ? limits.boot_size : 0;
  out << "<tr class=\"region\" data-region=\"" << region_name(region) << "\"><th>" << region_name(region)
      << "</th><td>";
  if (size) print_bar(out, use.used, *size, boot);
  out << "</td><td class=\"n\">" << use.used << "</td>";
  // A region with no known size gets dashes and no bar.
  if (!size) {
    out << "<td class=\"n\">-</td><td class=\"n\">-</td><td class=\"n\">-</td><td>no limit</td></tr>\n";
    return;
  }
  // The free figure stops at 0 here, where free_text would show the excess with a minus sign.
  const std::string free = use.used <= *size ? std::to_string(*size - use.used) : "0";
  out << "<td class=\"n\">" << free << "</td><td class=\"n\">" << *size << "</td><td class=\"n\">"
      << percent_text(use.used, *size) << "%</td><td>";
  if (use.used > *size) out << "<span class=\"failure\">over by " << bytes_text(use.used - *size) << "</span>";
  if (boot != 0)
    out << (use.used > *size ? "; " : "") << "bootloader reserve " << bytes_text(boot) << " from "
        << address_text(*size);
  out << "</td></tr>\n";
}

// Nothing is written when there is no message. Otherwise the order is failures, growth failures,
// warnings, then notes.
void print_messages(std::ostream& out, const verdict& judged, const std::vector<std::string>& growth) {
  if (judged.failures.empty() && judged.warnings.empty() && growth.empty() && judged.notes.empty()) return;
  out << "<ul class=\"messages\">\n";
  for (const std::string& failure : judged.failures) out << "<li class=\"failure\">" << html_text(failure) << "</li>\n";
  for (const std::string& failure : growth) out << "<li class=\"failure\">" << html_text(failure) << "</li>\n";
  for (const std::string& warning : judged.warnings) out << "<li>warning: " << html_text(warning) << "</li>\n";
  for (const std::string& note : judged.notes) out << "<li>note: " << html_text(note) << "</li>\n";
  out << "</ul>\n";
}

void print_region_table(std::ostream& out, const file_usage& usage, const device_limits& limits) {
  out << "<table class=\"regions\">\n<tr><th>region</th><th>use</th><th class=\"n\">used</th><th "
         "class=\"n\">free</th><th class=\"n\">size</th><th class=\"n\">use%</th><th></th></tr>\n";
  for (const region_kind region : shown_regions(usage)) print_region_row(out, usage, limits, region);
  out << "</table>\n<p class=\"key\">Bars: solid is used, light is free, diagonal hatching is over the limit, "
         "cross-hatching is the bootloader's reserve.</p>\n";
}

void print_treemaps(std::ostream& out, const file_usage& usage, const change_index* changes) {
  // Treemaps are drawn only for the sized regions; fuse, lock and signature never get one.
  for (const region_kind region : all_regions)
    if (info_of(region).sized) print_treemap(out, usage, region, changes);
}

// Sections are marked only when their figures differ. Every changed symbol gets an entry, and
// mark_of gives none where its bytes are equal.
change_index index_changes(const usage_diff& diff) {
  change_index index;
  for (const region_diff& region : diff.regions)
    for (const diff_row& row : region.sections)
      if (row.old_value != row.new_value)
        index.sections[{region.region, row.name}] = mark_of(row.old_value, row.new_value);
  for (const symbol_change& change : diff.symbols)
    index.symbols[{change.region, change.name}] = mark_of(change.old_bytes, change.new_bytes);
  return index;
}

// `word` says how it changed: grown or shrunk, and for a symbol also added or removed.
void print_change_row(std::ostream& out, const char* region, const char* what, const std::string& name,
                      std::uint64_t old_value, std::uint64_t new_value, const char* word = nullptr) {
  // The row's class comes from the figures alone, so the CSS hatches or dots it by its direction
  // of change.
  const change_mark change = mark_of(old_value, new_value);
  out << "<tr class=\"change" << class_of(change) << "\"><td>" << region << "</td><td>" << what << "</td><td>"
      << html_text(shown_text(name)) << "</td><td class=\"n\">" << old_value << "</td><td class=\"n\">" << new_value
      << "</td><td class=\"n\">" << change_text(old_value, new_value) << "</td><td>"
      << (word != nullptr ? word : word_of(change)) << "</td></tr>\n";
}

void print_change_table(std::ostream& out, const usage_diff& diff, std::size_t listed) {
  out << "<h2>What changed</h2>\n<p>The regions, the sections that changed, then the symbols, largest change "
         "first.</p>\n<table class=\"changes\">\n<tr><th>region</th><th>kind</th><th>name</th><th "
         "class=\"n\">old</th><th class=\"n\">new</th><th class=\"n\">change</th><th></th></tr>\n";
  for (const region_diff& region : diff.regions) {
    // The region's total row is always written, even when unchanged; its sections only when they
    // differ.
    print_change_row(out, region.total.name.c_str(), "region", region.total.name, region.total.old_value,
                     region.total.new_value);
    for (const diff_row& row : region.sections)
      if (row.old_value != row.new_value)
        print_change_row(out, region.total.name.c_str(), "section", row.name, row.old_value, row.new_value);
  }
  // At most `listed` symbols are listed, from the start of diff.symbols; the rest are only counted
  // below the table.
  const std::size_t shown = std::min(listed, diff.symbols.size());
  for (std::size_t i = 0; i < shown; ++i) {
    const symbol_change& change = diff.symbols[i];
    print_change_row(out, region_name(change.region), "symbol", change.name, change.old_bytes, change.new_bytes,
                     change_word(change));
  }
  out << "</table>\n";
  if (diff.symbols.size() > shown) out << "<p>" << diff.symbols.size() - shown << " more symbols changed.</p>\n";
}

}  // namespace

// Tiles come back in the order of the values. When the total or the area is zero, every tile has
// zero size at the area's corner. Otherwise the areas are scaled so that together they fill the
// area exactly.
std::vector<tile> squarify(const std::vector<std::uint64_t>& values, tile area) {
  std::vector<tile> out(values.size(), tile{area.x, area.y, 0, 0});
  double total = 0;
  for (const std::uint64_t value : values) total += static_cast<double>(value);
  if (total <= 0 || area.width <= 0 || area.height <= 0) return out;
  std::vector<double> areas;
  areas.reserve(values.size());
  for (const std::uint64_t value : values)
    areas.push_back(static_cast<double>(value) * area.width * area.height / total);
  std::size_t first = 0;
  // Each row takes at least one value, so every pass moves `first` forward.
  while (first < areas.size()) {
    // The side is taken afresh from the area that remains for each row.
    const double side = std::min(area.width, area.height);
    std::size_t last = first + 1;
    double sum = areas[first];
    // The 1e-12 floor keeps a zero value from dividing by zero in worst_ratio.
    double smallest = std::max(areas[first], 1e-12);
    double largest = areas[first];
    // A row grows while each addition makes its worst tile squarer.
    while (last < areas.size() && side > 0) {
      const double next = std::max(areas[last], 1e-12);
      // The row stops at the first value that would make its worst tile less square; that value
      // starts the next row.
      if (worst_ratio(sum + next, std::min(smallest, next), std::max(largest, next), side) >
          worst_ratio(sum, smallest, largest, side))
        break;
      // The sum keeps the real area, while `smallest` keeps the floored one used only for the
      // ratio.
      sum += areas[last];
      smallest = std::min(smallest, next);
      largest = std::max(largest, next);
      ++last;
    }
    area = lay_row(areas, first, last, sum, area, out);
    first = last;
  }
  return out;
}

// The callers pass text that has already gone through shown_text, so control bytes arrive as \xNN.
// Here only the five characters that are special in HTML text and attributes are replaced.
std::string html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// The styles and the hidden pattern definitions are written once per page; the fills refer to the
// patterns by id through url(#...).
void print_page_start(std::ostream& out) {
  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width\">\n<title>memfit report</title>\n"
      << page_style << "</head>\n<body>\n"
      << page_patterns;
}

void print_page_end(std::ostream& out) { out << "</body>\n</html>\n"; }

// One page: a section per file, each with its verdict, a bar per region with the figures beside
// it, and a treemap per region; or one comparison with what grew and shrank marked.
class html_writer final : public report_writer {
 public:
  // The count given with --symbols, or 10, caps the symbol changes a comparison lists.
  html_writer(std::ostream& out, const writer_options& options)
      : out_(out), listed_(options.symbols.value_or(default_list_count)) {}

  // `started_` makes the page start appear only once, however many files are written onto the
  // page.
  void write_file(const file_report& report) override {
    if (!started_) print_page_start(out_);
    started_ = true;
    const std::string file = html_text(shown_text(report.usage.file));
    out_ << "<section class=\"file\" data-file=\"" << file << "\">\n<h1>" << verdict_name(report.judged) << ": " << file
         << "</h1>\n<p>" << html_text(device_text(report.limits)) << "</p>\n";
    print_messages(out_, report.judged, {});
    print_region_table(out_, report.usage, report.limits);
    // With no change index, no tile is marked.
    print_treemaps(out_, report.usage, nullptr);
    out_ << "</section>\n";
  }

  // The page is started here if no file was written, so even an empty run gives a complete page.
  void finish_files() override {
    if (!started_) print_page_start(out_);
    print_page_end(out_);
  }

  // The new file's treemaps with what grew and shrank marked, and a table of the largest changes.
  void write_comparison(const comparison& compared) override {
    const std::string file = html_text(shown_text(compared.new_usage.file));
    // A comparison writes the start and end of its own page, whether or not `started_` is set.
    print_page_start(out_);
    out_ << "<section class=\"file diff\" data-file=\"" << file << "\">\n<h1>" << comparison_outcome(compared) << ": "
         << html_text(shown_text(compared.old_usage.file)) << " &rarr; " << file << "</h1>\n<p>"
         << html_text(device_text(compared.limits)) << (compared.diff.identical ? "; no change" : "") << "</p>\n";
    print_messages(out_, compared.judged, compared.growth);
    print_region_table(out_, compared.new_usage, compared.limits);
    out_ << "<p class=\"key\">In the treemaps, what grew is hatched and marked +, what shrank is dotted and marked "
            "-.</p>\n";
    // `changes` lives until print_treemaps returns; each treemap_source only keeps a pointer to
    // it.
    const change_index changes = index_changes(compared.diff);
    print_treemaps(out_, compared.new_usage, &changes);
    print_change_table(out_, compared.diff, listed_);
    out_ << "</section>\n";
    print_page_end(out_);
  }

 private:
  std::ostream& out_;
  std::size_t listed_;  // the symbol changes a comparison lists
  bool started_ = false;
};

}  // namespace

std::unique_ptr<report_writer> make_html_writer(std::ostream& out, const writer_options& options) {
  return std::make_unique<html_writer>(out, options);
}

}  // namespace memfit
