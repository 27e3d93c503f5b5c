// The reports: one writer per format behind one small interface, and what every writer shows alike.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "tool/memfit/diff.h"
#include "tool/memfit/limits.h"
#include "tool/memfit/settings.h"
#include "tool/memfit/usage.h"

namespace memfit {

/// One file as the writers get it: its use, the limits in force and the verdict.
struct file_report {
  const file_usage& usage;
  const device_limits& limits;
  const verdict& judged;
};

/// What the command line asks of every writer.
struct writer_options {
  std::optional<std::size_t> symbols;  // --symbols: how many to list per region; none lists no symbols
  report_style style;
  bool eeprom_image = false;  // images were counted as EEPROM (--eeprom-image)
};

/// A report in one format. A run either writes its files one by one and then finishes, or writes
/// one comparison.
class report_writer {
 public:
  virtual ~report_writer() = default;
  /// One file, as soon as it is judged.
  virtual void write_file(const file_report& report) = 0;
  /// After the last file; a JSON reader is owed a document and a browser a page even when no
  /// file could be read.
  virtual void finish_files() = 0;
  /// The whole report of a --diff run.
  virtual void write_comparison(const comparison& compared) = 0;
};

/// The writer of `format`, writing to `out`, which must outlive it.
[[nodiscard]] std::unique_ptr<report_writer> make_writer(report_format format, std::ostream& out,
                                                         const writer_options& options);

// Each format's writer; make_writer picks one.
[[nodiscard]] std::unique_ptr<report_writer> make_table_writer(std::ostream& out, const writer_options& options);
[[nodiscard]] std::unique_ptr<report_writer> make_json_writer(std::ostream& out, const writer_options& options);
[[nodiscard]] std::unique_ptr<report_writer> make_markdown_writer(std::ostream& out, const writer_options& options);
[[nodiscard]] std::unique_ptr<report_writer> make_html_writer(std::ostream& out, const writer_options& options);

/// The device and where its limits come from: "atmega328p (--mcu)".
[[nodiscard]] std::string device_text(const device_limits& limits);
/// What the heading adds about how the file was placed: "; regions by section name (not linked)".
[[nodiscard]] std::string layout_text(layout_kind layout, bool eeprom_image);
/// What the heading adds for an archive taken as a whole: "; 3 members".
[[nodiscard]] std::string members_text(const file_usage& usage);

/// A region's figures as the table and Markdown show them: region, used, free, size, use%, addresses.
using region_figures = std::array<std::string, 6>;
[[nodiscard]] region_figures figures_of(const file_usage& usage, const device_limits& limits, region_kind region,
                                        bool human_sizes = false);
/// The bytes the bootloader keeps at the top of flash: a row of their own, always full.
[[nodiscard]] region_figures bootloader_figures(const device_limits& limits);

}  // namespace memfit
