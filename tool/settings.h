// The settings of one run of the size tool, fixed once the options are read.
#pragma once

#include <cstdint>

enum size_layout : std::uint8_t { LAYOUT_BERKELEY, LAYOUT_SYSV, LAYOUT_ZOT };
enum size_radix : std::uint8_t { RADIX_DECIMAL, RADIX_OCTAL, RADIX_HEX };

struct size_settings {
  size_layout layout = LAYOUT_BERKELEY;
  size_radix radix = RADIX_DECIMAL;
  const char* target_name = nullptr;  // null: the environment's or the library's default
  bool totals = false;
  bool common = false;
};
