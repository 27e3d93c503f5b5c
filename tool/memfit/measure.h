// How many bytes of each memory region a program, object or image uses, and at which addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tool/memfit/device_limits.h"

namespace libmox {
struct mox;
}

namespace memfit {

enum region_kind : std::uint8_t { REGION_FLASH, REGION_RAM, REGION_EEPROM, REGION_FUSE, REGION_LOCK, REGION_SIGNATURE };
inline constexpr std::size_t region_count = 6;
/// Flash, RAM and EEPROM have device limits and are always shown; the rest only when present.
inline constexpr std::size_t sized_region_count = 3;
inline constexpr std::array<const char*, region_count> region_names = {"flash",  "ram",  "eeprom",
                                                                       "fuse",   "lock", "signature"};
/// Where each region starts in the one address space of AVR programs and images; a region ends
/// where the next starts, the last at `region_space_end`.
inline constexpr std::array<std::uint64_t, region_count> region_bases = {0x0,      0x800000, 0x810000,
                                                                         0x820000, 0x830000, 0x840000};
inline constexpr std::uint64_t region_space_end = 0x850000;

/// How sections were sorted into regions.
enum layout_kind : std::uint8_t {
  LAYOUT_ADDRESS,  // a linked program: by load and run address
  LAYOUT_NAMES,    // a relocatable object: no addresses yet, so by section name
  LAYOUT_IMAGE,    // a hex or S-record image: every byte by its address
};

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
enum symbol_kind : std::uint8_t { SYMBOL_CODE, SYMBOL_DATA, SYMBOL_PROGMEM };
inline constexpr std::array<const char*, 3> symbol_kind_names = {"code", "data", "progmem"};

/// A function or object symbol with a size, as it lies in one region.
struct symbol_use {
  std::string name;
  std::string section;
  symbol_kind kind = SYMBOL_CODE;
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
  std::array<std::uint64_t, region_count> used{};
};

struct file_usage {
  std::string file;
  layout_kind layout = LAYOUT_ADDRESS;
  std::array<region_use, region_count> regions;
  std::optional<avr_device_note> note;
  std::vector<address_span> unplaced;  // absolute addresses past every region
  std::string foreign_target;          // the target of a file that is not for an AVR
  std::vector<member_use> members;     // an archive as a whole: the members summed into it
  std::size_t members_listed = 0;      // how many of them a report lists per region
};

/// An archive measured as a whole, while its members are added.
struct archive_total {
  file_usage usage;
  std::array<std::unordered_map<std::string, std::size_t>, region_count> section_at;  // name -> index
};

/// Adds a member's figures to the archive's: used bytes, sections (summed by name), symbols, and
/// the member's own line; the first device note found stands for the archive.
void add_member(archive_total& archive, file_usage&& member, const std::string& member_name);
/// Orders the symbols of all members, largest first, once every member is in.
void finish_archive(archive_total& archive);

/// The members of `usage` with the most bytes in `region`, at most `listed`, largest first; ties
/// keep the archive's order.
[[nodiscard]] std::vector<const member_use*> largest_members(const file_usage& usage, region_kind region,
                                                            std::size_t listed);

/// The region a section of a linked program belongs to by its run address, if any.
[[nodiscard]] std::optional<region_kind> region_by_address(std::uint64_t address);

/// The regions a section of an object counts to by its name and flags, as the AVR linker
/// scripts would place it: .data and .rodata count twice, their initial values in flash and the
/// variables in RAM.
[[nodiscard]] std::vector<region_kind> regions_by_name(const char* name, std::uint32_t flags);

/// Merges `spans` (in any order) into `use`: its used bytes, its merged spans and what overlaps.
void settle_spans(std::vector<address_span> spans, region_use& use);

/// Sorts a recognised handle's sections into regions and reads its device note. An image's bytes
/// below RAM count to EEPROM instead of flash when `eeprom_image` is set; with `with_symbols`,
/// the sized symbols are placed by the same rules. False, with the library's error set, when the
/// symbols cannot be read.
[[nodiscard]] bool measure_handle(libmox::mox* handle, bool eeprom_image, file_usage& out, bool with_symbols = false);

/// The bytes of `symbols` summed: at most the region's `used`.
[[nodiscard]] std::uint64_t attributed_bytes(const std::vector<symbol_use>& symbols);

}  // namespace memfit
