// Figures and names as every message and report writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tool/memfit/usage.h"

namespace memfit {

/// printf into a string; for short texts (at most 255 bytes).
[[nodiscard]] std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// `text` safe for a terminal: control bytes and bytes that are not UTF-8 become \xNN.
[[nodiscard]] std::string shown_text(std::string_view text);

/// The share as the reports write it: "3.8" for 3.8%.
[[nodiscard]] std::string percent_text(std::uint64_t used, std::uint64_t size);

/// The share with its sign ("3.8%"), or "-" without a size to be a share of.
[[nodiscard]] std::string percent_of(std::uint64_t used, const std::optional<std::uint64_t>& size);

/// A 20-character bar: one '#' per full 5% (at most 20), '.' for the rest.
[[nodiscard]] std::string usage_bar(std::uint64_t used, std::uint64_t size);

/// Bytes as a count, or with `human_sizes` in B, KiB or MiB with one decimal (rounded half up).
[[nodiscard]] std::string size_text(std::uint64_t bytes, bool human_sizes);

/// "1 byte", "2 bytes".
[[nodiscard]] std::string bytes_text(std::uint64_t bytes);

/// "3 members", "1 member": the count and the word for one or for many.
[[nodiscard]] std::string counted(std::size_t count, const char* one, const char* many);

/// Addresses as the device sees them, the last byte included: "0x0100-0x0207".
[[nodiscard]] std::string span_text(address_span span);

/// What is left of `size`, below zero ("-11") when `used` is over it.
[[nodiscard]] std::string free_text(std::uint64_t used, std::uint64_t size, bool human_sizes = false);

/// The change from `old_value` to `new_value`: "+28", "-4" or "0".
[[nodiscard]] std::string change_text(std::uint64_t old_value, std::uint64_t new_value, bool human_sizes = false);

}  // namespace memfit
