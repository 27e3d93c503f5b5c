// What the archive reader's files share: header layout, member data blocks and name resolution.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/archive/archive.h"
#include "lib/core/members.h"

namespace libmox {

inline constexpr std::uint64_t AR_MAGIC_SIZE = 8;

[[nodiscard]] inline mox_archive_data* archive_data_of(const mox* archive) {
  return static_cast<mox_archive_data*>(archive->format_data);
}

/// The next even position, or 0 when there is none (the caller's wrap check then fires).
[[nodiscard]] constexpr std::uint64_t round_up_even(std::uint64_t position) { return position + (position & 1); }

/// Whether a member name of `length` characters goes into the header's name field; longer ones go
/// to the long-name table unless the traditional layout cuts them short.
[[nodiscard]] inline bool name_fits_header(const mox* archive, std::size_t length) {
  const std::size_t name_max = archive->target->member_name_max;
  return length < name_max || (length == name_max && length < AR_NAME_SIZE);
}

/// A member data block with room for `name_room` name bytes behind the header copy; the file
/// name points at that room (empty) until the caller fills it.
[[nodiscard]] mox_member_data* new_member_data(ar_header raw, std::uint64_t parsed_size, std::uint64_t name_room);
[[nodiscard]] inline char* member_name_room(mox_member_data* data) {
  return reinterpret_cast<char*>(data + 1) + AR_HEADER_SIZE;
}

/// The header at the current position. An alternative terminator, when given, is accepted too.
[[nodiscard]] mox_member_data* read_member_header_with(mox* archive, const std::uint8_t* alternative_terminator);


// long_names.cpp
[[nodiscard]] bool is_long_name_reference(const mox* archive, ar_header raw);
/// Points the member's name into the long-name table; false (malformed archive) when the reference is bad.
[[nodiscard]] bool resolve_long_name(mox* archive, ar_header raw, mox_member_data* data);
/// True when a name field starts with "#1/" and a digit.
[[nodiscard]] bool is_bsd_name(const std::uint8_t* name_field);
/// Reads the BSD 4.4 name that follows the header; the member's data starts behind it.
[[nodiscard]] mox_member_data* read_bsd_name(mox* archive, ar_header raw, std::uint64_t size);
/// The handle for a thin archive entry: an external file, or a member of a nested archive (then
/// finished and cached there). Takes ownership of `data`; frees it unless it is attached.
[[nodiscard]] mox* open_thin_member(mox* archive, mox_member_data* data, std::uint64_t header_end,
                                    const mox_link_info* link, bool& finished);

}  // namespace libmox
