// Archives in the Unix ar format: recognition, member headers, member iteration with a member
// cache, long names, thin and nested archives, symbol maps, and the archive writer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "lib/core/error.h"
#include "lib/core/handle.h"
#include "lib/core/target.h"
#include "mox/mox.h"

namespace libmox {

struct open_hash_table;

/// One symbol map entry: a global symbol and the header position of the member defining it.
struct mox_map_entry {
  const char* name;
  std::uint64_t header_position;
};

/// How a symbol map lays out its entries: big-endian positions of 4 or 8 bytes followed by the
/// names one after another, or BSD pairs of name offset and position in the target's order.
enum class map_layout : std::uint8_t { sysv, map64, bsd };

/// The archive handle's private record, in its pool.
struct mox_archive_data {
  std::uint64_t first_member_position;
  // The symbol map's bytes as read (checked when they were); archive_map_entry decodes an entry.
  // A map's entries decoded all at once took several times the map's own size. The names of a
  // System V or 64-bit map, which nothing but a look-up by name needs, are read again then.
  const std::uint8_t* map_bytes;  // the positions, or a BSD map whole with a NUL behind it
  std::uint64_t map_size;
  std::uint32_t map_entry_count;
  map_layout map_kind;
  mox_file_ptr map_names_position;  // System V and 64-bit names: where they lie in the archive
  std::uint64_t map_names_size;
  const char* map_names;  // those names with a NUL behind them, once read
  char* long_names;  // read at the first long-name reference; none until then
  std::uint64_t long_names_size;
  std::uint64_t long_names_position;  // where the table's data lies; 0 when there is no table
  std::int32_t map_timestamp;
  mox_file_ptr map_date_position;
  void* backend_data;
};

// The archive slots of the targets that read archives.
[[nodiscard]] mox_cleanup_fn archive_recognise(mox* archive);
[[nodiscard]] bool archive_create_data(mox* archive);
[[nodiscard]] void* archive_read_member_header(mox* archive);
[[nodiscard]] mox* archive_next_member(mox* archive, mox* previous);
[[nodiscard]] mox* archive_member_at_index(mox* archive, std::uint64_t index);
/// Entry `index` (below map_entry_count) of the archive's symbol map; nothing (with the error set)
/// when its name cannot be read. Reading names moves the archive's position.
[[nodiscard]] std::optional<mox_map_entry> archive_map_entry(mox* archive, std::uint32_t index);
/// The header position of entry `index` (below map_entry_count) of the archive's symbol map.
[[nodiscard]] std::uint64_t archive_map_position(const mox* archive, std::uint32_t index);
[[nodiscard]] bool archive_read_symbol_map(mox* archive);
[[nodiscard]] bool archive_read_long_name_table(mox* archive);
[[nodiscard]] bool archive_build_long_name_table(mox* archive, char** table, mox_size_type* size, const char** name);
[[nodiscard]] bool archive_write_symbol_map(mox* archive);
[[nodiscard]] bool archive_write_member_header(mox* archive, mox* member);
[[nodiscard]] bool archive_write(mox* archive);
/// Fills `header`'s name field with the member's name when it fits; longer names go to the long-name table.
void mox_dont_truncate_arname(mox* archive, const char* path, char* header);

/// The magics of normal and thin archives, in that order.
inline constexpr std::array<mox_archive_magic, 2> ar_magics = {{
    {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'},
    {'!', '<', 't', 'h', 'i', 'n', '>', '\n'},
}};

/// Puts the archive reader and writer into a vector's archive slots.
consteval void use_archive_slots(mox_target& t) {
  t.recognise_as[MOX_FORMAT_ARCHIVE] = archive_recognise;
  t.archive_magic_first = true;
  t.magic_first_recogniser = archive_recognise;
  t.archive_magics = ar_magics;
  t.create_as[MOX_FORMAT_ARCHIVE] = archive_create_data;
  t.finish_output_as[MOX_FORMAT_ARCHIVE] = archive_write;
  t.read_symbol_map = archive_read_symbol_map;
  t.read_long_name_table = archive_read_long_name_table;
  t.build_long_name_table = archive_build_long_name_table;
  t.shorten_member_name = mox_dont_truncate_arname;
  t.write_symbol_map = archive_write_symbol_map;
  t.read_member_header = archive_read_member_header;
  t.write_member_header = archive_write_member_header;
  t.next_member = archive_next_member;
  t.member_at_index = archive_member_at_index;
}

}  // namespace libmox
