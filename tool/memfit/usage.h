// What one file uses of each region: the record that placing and attributing fill and the later stages read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tool/memfit/device_table.h"
#include "tool/memfit/regions.h"

namespace memfit {

/// How sections were sorted into regions.
enum class layout_kind : std::uint8_t {
  address,  // a linked program: by load and run address
  names,    // a relocatable object: no addresses yet, so by section name
  image,    // a hex or S-record image: every byte by its address
};
inline constexpr std::array<const char*, 3> layout_names = {"address", "section-names", "image"};
[[nodiscard]] inline const char* layout_name(layout_kind layout) {
  return layout_names[static_cast<std::size_t>(layout)];
}

/// Bytes [first, end) as the device sees them: relative to the region's base.
struct address_span {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};

struct section_use {
  std::string name;
  std::uint64_t bytes = 0;
};

/// The bytes that more than one section or record wrote.
struct overlap_use {
  std::uint64_t bytes = 0;  // distinct addresses written more than once
  unsigned most_writes = 0;
  address_span extent;
};

/// What a sized symbol is: code, a variable (or its initial values in flash), or a table kept
/// in program memory, which is an object in flash that is not copied to RAM.
enum class symbol_kind : std::uint8_t { code, data, progmem };
inline constexpr std::array<const char*, 3> symbol_kind_names = {"code", "data", "progmem"};
[[nodiscard]] inline const char* kind_name(symbol_kind kind) {
  return symbol_kind_names[static_cast<std::size_t>(kind)];
}

/// A function or object symbol with a size, as it lies in one region.
struct symbol_use {
  std::string name;
  std::string section;
  symbol_kind kind = symbol_kind::code;
  std::uint64_t size = 0;   // as the symbol table gives it
  std::uint64_t bytes = 0;  // the region's bytes it covers that no symbol before it in address order covers
  std::optional<std::uint64_t> address;  // as the device counts it; none in an object
};

struct region_use {
  std::uint64_t used = 0;  // distinct bytes by address; the sum of the sections without addresses
  bool present = false;    // some section falls in the region, even an empty one
  std::vector<section_use> sections;
  std::vector<address_span> spans;  // the merged addresses in use, in order; empty without addresses
  overlap_use overlap;
  /// With symbols measured: those that cover some byte, largest first; their bytes never add up
  /// to more than `used`, and what is left belongs to no sized symbol.
  std::vector<symbol_use> symbols;
};

/// An archive member's bytes per region, when an archive is measured as a whole.
struct member_use {
  std::string name;
  per_region<std::uint64_t> used;
};

struct file_usage {
  std::string file;
  layout_kind layout = layout_kind::address;
  per_region<region_use> regions;
  std::optional<avr_device_note> note;
  std::vector<address_span> unplaced;  // absolute addresses past every region
  std::string foreign_target;          // the target of a file that is not for an AVR
  std::vector<member_use> members;     // an archive as a whole: the members summed into it
  std::size_t members_listed = 0;      // how many of them a report lists per region
};

/// The regions shown and judged for a file: those a device has a size for always, the others
/// when some section falls in them.
[[nodiscard]] std::vector<region_kind> shown_regions(const file_usage& usage);

/// Sections of one name summed, in order of first appearance.
[[nodiscard]] std::vector<section_use> merged_sections(const std::vector<section_use>& sections);

/// The bytes of `symbols` summed: at most the region's `used`.
[[nodiscard]] std::uint64_t attributed_bytes(const std::vector<symbol_use>& symbols);

}  // namespace memfit
