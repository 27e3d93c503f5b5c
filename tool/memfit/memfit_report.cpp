// The limits that apply to a file, and the human, JSON and comparison reports.
#include "tool/memfit/memfit_report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "tool/tool_support.h"

namespace {

constexpr std::size_t bar_width = 20;

std::string percent_text(std::uint64_t used, std::uint64_t size) {
  const std::uint64_t tenths = tenths_of_percent(used, size);
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu64 ".%" PRIu64, tenths / 10, tenths % 10);
  return text;
}

std::string change_text(std::uint64_t old_value, std::uint64_t new_value) {
  char text[32];
  if (new_value > old_value) {
    std::snprintf(text, sizeof text, "+%" PRIu64, new_value - old_value);
  } else if (new_value < old_value) {
    std::snprintf(text, sizeof text, "-%" PRIu64, old_value - new_value);
  } else {
    return "0";
  }
  return text;
}

std::string device_text(const device_limits& limits) {
  if (limits.source.empty()) return "no device limits";
  if (limits.name.empty()) return "limits from " + limits.source;
  return limits.name + " (" + limits.source + ")";
}

const char* layout_text(layout_kind layout, bool eeprom_image) {
  if (layout == LAYOUT_NAMES) return "; regions by section name (not linked)";
  if (layout == LAYOUT_IMAGE) return eeprom_image ? "; image counted as eeprom" : "; image counted as flash";
  return "";
}

std::optional<std::uint64_t> limit_of(const device_limits& limits, region_kind region) {
  if (region >= sized_region_count) return std::nullopt;
  return limits.sizes[region];
}

void print_region_row(const file_usage& usage, const device_limits& limits, region_kind region) {
  const region_use& use = usage.regions[region];
  const std::optional<std::uint64_t> size = limit_of(limits, region);
  const std::string size_column = size ? std::to_string(*size) : "-";
  const std::string percent_column = size ? percent_text(use.used, *size) + "%" : "-";
  const std::string bar = size ? usage_bar(use.used, *size) : std::string(bar_width, ' ');
  std::printf("%-8s%10" PRIu64 "%10s%7s  [%s]", region_names[region], use.used, size_column.c_str(),
              percent_column.c_str(), bar.c_str());
  for (std::size_t i = 0; i < use.sections.size(); ++i)
    std::printf("%s%s", i == 0 ? "  " : " ", use.sections[i].name.c_str());
  std::printf("\n");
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
    if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xbf)) return 0;
  }
  return length;
}

void print_json_string(const std::string& text) {
  std::fputs(json_quoted(text).c_str(), stdout);
}

void print_json_device(const device_limits& limits) {
  if (limits.source.empty()) {
    std::printf("null");
    return;
  }
  std::printf("{\"name\": ");
  if (limits.name.empty()) {
    std::printf("null");
  } else {
    print_json_string(limits.name);
  }
  std::printf(", \"source\": ");
  print_json_string(limits.source);
  std::printf("}");
}

void print_json_region(const file_usage& usage, const device_limits& limits, region_kind region) {
  const region_use& use = usage.regions[region];
  const std::optional<std::uint64_t> size = limit_of(limits, region);
  std::printf("      {\"name\": \"%s\", \"used\": %" PRIu64 ", ", region_names[region], use.used);
  if (size) {
    std::printf("\"size\": %" PRIu64 ", \"percent\": %s, ", *size, percent_text(use.used, *size).c_str());
  } else {
    std::printf("\"size\": null, \"percent\": null, ");
  }
  std::printf("\"sections\": [");
  for (std::size_t i = 0; i < use.sections.size(); ++i) {
    std::printf("%s{\"name\": ", i == 0 ? "" : ", ");
    print_json_string(use.sections[i].name);
    std::printf(", \"bytes\": %" PRIu64 "}", use.sections[i].bytes);
  }
  std::printf("]}");
}

constexpr std::array<const char*, 3> layout_names = {"address", "section-names", "image"};

void print_json_file(const file_usage& usage, const device_limits& limits) {
  std::printf("  {\n    \"file\": ");
  print_json_string(usage.file);
  std::printf(",\n    \"device\": ");
  print_json_device(limits);
  std::printf(",\n    \"layout\": \"%s\",\n    \"regions\": [\n", layout_names[usage.layout]);
  const std::vector<region_kind> regions = shown_regions(usage);
  for (std::size_t i = 0; i < regions.size(); ++i) {
    print_json_region(usage, limits, regions[i]);
    std::printf("%s\n", i + 1 < regions.size() ? "," : "");
  }
  std::printf("    ]\n  }");
}

// Sections of one name summed, in order of first appearance.
std::vector<section_use> merged_sections(const std::vector<section_use>& sections) {
  std::vector<section_use> merged;
  for (const section_use& section : sections) {
    auto found = std::find_if(merged.begin(), merged.end(), [&](const section_use& m) { return m.name == section.name; });
    if (found == merged.end()) {
      merged.push_back(section);
    } else {
      found->bytes += section.bytes;
    }
  }
  return merged;
}

std::uint64_t bytes_named(const std::vector<section_use>& sections, const std::string& name) {
  for (const section_use& section : sections)
    if (section.name == name) return section.bytes;
  return 0;
}

struct diff_row {
  std::string name;
  std::uint64_t old_value = 0;
  std::uint64_t new_value = 0;
};

struct region_diff {
  region_kind region;
  diff_row total;
  std::vector<diff_row> sections;
};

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

void print_diff_row(const char* indent, const diff_row& row) {
  const std::string label = indent + row.name;
  std::printf("%-16s%10" PRIu64 "%10" PRIu64 "%10s\n", label.c_str(), row.old_value, row.new_value,
              change_text(row.old_value, row.new_value).c_str());
}

void print_json_diff_row(const diff_row& row) {
  std::printf("{\"name\": ");
  print_json_string(row.name);
  // A JSON number has no plus sign.
  const std::string change = change_text(row.old_value, row.new_value);
  std::printf(", \"old\": %" PRIu64 ", \"new\": %" PRIu64 ", \"change\": %s", row.old_value, row.new_value,
              change.c_str() + (change[0] == '+' ? 1 : 0));
}

}  // namespace

device_limits resolve_limits(const memfit_settings& settings, const file_usage& usage) {
  device_limits limits;
  if (settings.mcu != nullptr) {
    limits.name = settings.mcu->name;
    limits.source = "--mcu";
    limits.sizes = {settings.mcu->flash, settings.mcu->ram, settings.mcu->eeprom};
  } else if (usage.note) {
    limits.name = usage.note->name;
    limits.source = "device note";
    const avr_device_note& note = *usage.note;
    for (const auto& [region, bytes] : {std::pair{REGION_FLASH, note.flash_size}, std::pair{REGION_RAM, note.ram_size},
                                        std::pair{REGION_EEPROM, note.eeprom_size}})
      if (bytes != 0) limits.sizes[region] = bytes;
  }
  bool from_options = false;
  for (std::size_t region = 0; region < sized_region_count; ++region) {
    if (!settings.sizes[region]) continue;
    limits.sizes[region] = settings.sizes[region];
    from_options = true;
  }
  if (from_options) limits.source = limits.source.empty() ? "options" : limits.source + " and options";
  return limits;
}

std::string json_quoted(std::string_view text) {
  std::string quoted = "\"";
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    std::size_t length = 1;
    if (byte == '"' || byte == '\\') {
      quoted += '\\';
      quoted += text[0];
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      quoted += escaped;
    } else if (byte < 0x80) {
      quoted += text[0];
    } else if ((length = utf8_sequence_length(text)) != 0) {
      quoted.append(text.substr(0, length));
    } else {
      // File and section names are bytes; one that is not UTF-8 must not make the document invalid.
      quoted += "\\ufffd";
      length = 1;
    }
    text.remove_prefix(length);
  }
  return quoted + "\"";
}

std::uint64_t tenths_of_percent(std::uint64_t used, std::uint64_t size) {
  const unsigned __int128 scaled = static_cast<unsigned __int128>(used) * 2000 + size;
  const unsigned __int128 tenths = scaled / (static_cast<unsigned __int128>(size) * 2);
  return tenths > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(tenths);
}

std::string usage_bar(std::uint64_t used, std::uint64_t size) {
  const unsigned __int128 steps = static_cast<unsigned __int128>(used) * bar_width / size;
  const std::size_t filled = steps > bar_width ? bar_width : static_cast<std::size_t>(steps);
  return std::string(filled, '#') + std::string(bar_width - filled, '.');
}

std::vector<region_kind> shown_regions(const file_usage& usage) {
  std::vector<region_kind> regions;
  for (std::size_t region = 0; region < region_count; ++region)
    if (region < sized_region_count || usage.regions[region].present)
      regions.push_back(static_cast<region_kind>(region));
  return regions;
}

void print_human(const file_usage& usage, const device_limits& limits, bool first, bool eeprom_image) {
  if (!first) std::printf("\n");
  std::printf("%s: %s%s\n", usage.file.c_str(), device_text(limits).c_str(), layout_text(usage.layout, eeprom_image));
  std::printf("%-8s%10s%10s%7s  %-22s  %s\n", "region", "used", "size", "use%", "bar", "sections");
  for (const region_kind region : shown_regions(usage)) print_region_row(usage, limits, region);
}

void print_json(const std::vector<file_usage>& usages, const std::vector<device_limits>& limits) {
  std::printf("[\n");
  for (std::size_t i = 0; i < usages.size(); ++i) {
    print_json_file(usages[i], limits[i]);
    std::printf("%s\n", i + 1 < usages.size() ? "," : "");
  }
  std::printf("]\n");
}

void print_diff(const file_usage& old_usage, const file_usage& new_usage) {
  std::printf("%s -> %s\n", old_usage.file.c_str(), new_usage.file.c_str());
  std::printf("%-16s%10s%10s%10s\n", "region/section", "old", "new", "change");
  for (const region_diff& diff : diff_regions(old_usage, new_usage)) {
    print_diff_row("", diff.total);
    for (const diff_row& row : diff.sections) print_diff_row("  ", row);
  }
}

void print_json_diff(const file_usage& old_usage, const file_usage& new_usage) {
  std::printf("{\n  \"old\": ");
  print_json_string(old_usage.file);
  std::printf(",\n  \"new\": ");
  print_json_string(new_usage.file);
  std::printf(",\n  \"regions\": [\n");
  const std::vector<region_diff> diffs = diff_regions(old_usage, new_usage);
  for (std::size_t i = 0; i < diffs.size(); ++i) {
    std::printf("    ");
    print_json_diff_row(diffs[i].total);
    std::printf(", \"sections\": [");
    for (std::size_t j = 0; j < diffs[i].sections.size(); ++j) {
      std::printf("%s", j == 0 ? "" : ", ");
      print_json_diff_row(diffs[i].sections[j]);
      std::printf("}");
    }
    std::printf("]}%s\n", i + 1 < diffs.size() ? "," : "");
  }
  std::printf("  ]\n}\n");
}

bool report_regions_above(const file_usage& usage, const device_limits& limits, double percent) {
  // A check that silently passes because no limits were found would hide a wrong build set-up.
  if (limits.source.empty()) tool_warning("%s: no device limits to check against", usage.file.c_str());
  bool above = false;
  for (std::size_t region = 0; region < sized_region_count; ++region) {
    const std::optional<std::uint64_t> size = limits.sizes[region];
    if (!size) continue;
    const std::uint64_t used = usage.regions[region].used;
    if (static_cast<double>(used) * 100.0 <= percent * static_cast<double>(*size)) continue;
    tool_warning("%s: %s use %s%% is above %g%%", usage.file.c_str(), region_names[region],
                 percent_text(used, *size).c_str(), percent);
    above = true;
  }
  return above;
}
