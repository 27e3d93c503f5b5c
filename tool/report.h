// Size reports of handles: the Berkeley and ZOT one-line layouts, the System V table, and the
// run-wide totals line.
#pragma once

#include <cstdint>

#include "tool/settings.h"

namespace libmox {
struct mox;
}

/// Sums of the one-line layouts over a run.
struct size_totals {
  std::uint64_t text = 0;
  std::uint64_t data = 0;
  std::uint64_t bss = 0;
};

/// Prints the reports of one run. It owns what the reports of a run share: the header line
/// printed once, and the totals.
class size_report {
 public:
  explicit size_report(const size_settings& settings) : settings_(settings) {}

  /// The report of a recognised handle. One-line layouts end without a newline; the System V
  /// table ends with an empty line. Ends the process when --common cannot read the symbols.
  void print_handle(libmox::mox* handle);

  /// The "(TOTALS)" line of the one-line layouts.
  void print_totals_line() const;

  /// The value in the run's radix, right-aligned in at least `width` columns.
  void print_number(int width, std::uint64_t value) const;

  [[nodiscard]] int one_line_rows() const { return one_line_rows_; }
  [[nodiscard]] const size_totals& totals() const { return totals_; }

 private:
  void print_one_line(libmox::mox* handle, std::uint64_t common_bytes);
  void print_sysv_table(libmox::mox* handle, std::uint64_t common_bytes) const;
  void print_sums(const size_totals& sums) const;

  size_settings settings_;
  int one_line_rows_ = 0;
  size_totals totals_;
};
