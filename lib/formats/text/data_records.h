// The fast pass of the Intel HEX and S-record scans over runs of plain data records, one loop for
// both formats over a small record of what each format's records look like.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "lib/formats/text/hex_text.h"

namespace libmox {

/// Whether a record scan passes over runs of plain data records at speed. Readers always do; tests
/// and fuzz targets also read the same bytes with the pass turned off and compare the sections.
enum class record_scan : std::uint8_t { fast, careful };

/// Sums the digit pairs of a record with code made for each of the `Common` lengths (the lengths
/// of records of 16 data bytes, which most writers use), and with the count at run time otherwise.
template <std::size_t... Common>
struct common_record_lengths {
  [[nodiscard]] __attribute__((always_inline)) static bool sum(const std::uint8_t* text, std::size_t pairs,
                                                               std::uint64_t& head, unsigned& sum) {
    bool ok = false;
    const bool common = ((pairs == Common && (ok = sum_hex_run(text, Common, head, sum), true)) || ...);
    return common ? ok : sum_hex_run(text, pairs, head, sum);
  }
};

/// What the pass needs to know of a data record from the part of it that fixes its shape.
struct data_record_shape {
  std::size_t length;     // characters from the record's mark to its last digit
  std::size_t pairs;      // digit pairs from digits_at on that the checksum covers, itself included
  unsigned sum_start;     // what the sum of those bytes starts from
  unsigned address_bytes; // the width of the address, where the record's type sets it
};

/// The address and data length of a data record whose checksum is right.
struct data_record_data {
  mox_vma address;
  mox_size_type size;
};

/// The pass over data records that continue `current`, each whole in the window: it stops before
/// anything else (a window's end, another type, a new section, a stray character, a bad
/// checksum), for the careful path to deal with as if this had not run. Addresses are compared
/// as offsets from `base` (modulo 2^64, as the sums are), which is what a record's own address
/// field counts from. `Format` says how a record reads:
/// - lead_length: the characters that fix a record's shape, the mark first (four are loaded);
/// - lead_mask: the bits of those four characters, loaded as one word, that belong to the lead;
/// - digits_at: where the digits the checksum covers begin;
/// - shape_of(at): the shape of a record that begins at `at`, or none when it is not a data record;
/// - good_sum: the low byte of the sum of a record whose checksum is right;
/// - data_of(head, shape): the address and length from the first eight bytes, or none;
/// - lengths: a common_record_lengths of the pair counts worth code of their own.
template <class Format>
void pass_data_records(text_window& window, unsigned& line, mox_section* current, mox_vma base) {
  if (current == nullptr) return;
  const std::uint8_t* const start = window.here();
  const std::uint8_t* const end = start + window.available();
  const std::uint8_t* at = start;
  unsigned lines = line;
  mox_size_type size = current->size;
  mox_vma next = current->vma + size - base;
  // The lead of the last record passed, and what it said: most files give every record the same
  // shape. A masked lead of four characters is never all ones in 64 bits.
  std::uint64_t known_lead = ~std::uint64_t{0};
  data_record_shape shape{};
  for (;;) {
    // A line end first: the careful path stops after a record's last digit.
    if (end - at >= 2 && std::memcmp(at, "\r\n", 2) == 0) {
      at += 2;
      ++lines;
    } else if (end - at >= 1 && at[0] == '\n') {
      at += 1;
      ++lines;
    }
    if (end - at < static_cast<std::ptrdiff_t>(Format::lead_length)) break;
    // Four characters are readable (the window's slack) even where the lead is shorter.
    std::uint32_t lead = 0;
    std::memcpy(&lead, at, 4);
    lead &= Format::lead_mask;
    if (lead != known_lead) {
      const std::optional<data_record_shape> read = Format::shape_of(at);
      if (!read) break;
      known_lead = lead;
      shape = *read;
    }
    if (static_cast<std::size_t>(end - at) < shape.length) break;
    unsigned sum = shape.sum_start;
    std::uint64_t head = 0;
    if (!Format::lengths::sum(at + Format::digits_at, shape.pairs, head, sum) || (sum & 0xFF) != Format::good_sum)
      break;
    const std::optional<data_record_data> data = Format::data_of(head, shape);
    if (!data || data->address != next) break;
    size += data->size;
    next += data->size;
    at += shape.length;
  }
  current->size = size;
  window.advance(static_cast<std::size_t>(at - start));
  line = lines;
}

}  // namespace libmox
