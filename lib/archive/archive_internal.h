// What the archive reader's files share: header layout, member data blocks and name resolution.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/archive/archive.h"

namespace libmox {

inline constexpr std::uint64_t AR_MAGIC_SIZE = 8;
inline constexpr std::uint64_t AR_HEADER_SIZE = 60;

/// One field of the member header: where it starts and how many bytes it has.
struct ar_field {
  std::size_t offset;
  std::size_t width;
};
inline constexpr ar_field AR_NAME_FIELD = {0, 16};
inline constexpr ar_field AR_DATE_FIELD = {16, 12};
inline constexpr ar_field AR_UID_FIELD = {28, 6};
inline constexpr ar_field AR_GID_FIELD = {34, 6};
inline constexpr ar_field AR_MODE_FIELD = {40, 8};
inline constexpr ar_field AR_SIZE_FIELD = {48, 10};
inline constexpr ar_field AR_TERMINATOR_FIELD = {58, 2};
[[nodiscard]] constexpr bool ar_fields_follow(ar_field a, ar_field b) { return a.offset + a.width == b.offset; }
static_assert(AR_NAME_FIELD.offset == 0 && ar_fields_follow(AR_NAME_FIELD, AR_DATE_FIELD) &&
              ar_fields_follow(AR_DATE_FIELD, AR_UID_FIELD) && ar_fields_follow(AR_UID_FIELD, AR_GID_FIELD) &&
              ar_fields_follow(AR_GID_FIELD, AR_MODE_FIELD) && ar_fields_follow(AR_MODE_FIELD, AR_SIZE_FIELD) &&
              ar_fields_follow(AR_SIZE_FIELD, AR_TERMINATOR_FIELD) &&
              AR_TERMINATOR_FIELD.offset + AR_TERMINATOR_FIELD.width == AR_HEADER_SIZE);

inline constexpr std::size_t AR_NAME_SIZE = AR_NAME_FIELD.width;
inline constexpr std::size_t AR_DATE_WIDTH = AR_DATE_FIELD.width;
inline constexpr std::size_t AR_SIZE_OFFSET = AR_SIZE_FIELD.offset;
inline constexpr std::size_t AR_SIZE_WIDTH = AR_SIZE_FIELD.width;
inline constexpr std::size_t AR_TERMINATOR_OFFSET = AR_TERMINATOR_FIELD.offset;

using ar_header = std::span<const std::uint8_t, AR_HEADER_SIZE>;

[[nodiscard]] inline std::span<const std::uint8_t> ar_field_of(ar_header raw, ar_field field) {
  return raw.subspan(field.offset, field.width);
}

/// Whether a number may carry a sign after its leading white space, as the C conversion allows.
enum class ar_sign : bool { refused, accepted };

/// A number read from header text, and where in that text its digits end.
struct ar_number {
  long value;
  std::size_t end;
};

/// The number at the start of `text`: white space, a sign when `sign` accepts one, then digits in
/// `base`. Nothing when there are no digits or the value does not fit. The number ends where
/// `text` ends, so a field's number cannot run on into the next field unless the caller passes
/// more than the field.
[[nodiscard]] std::optional<ar_number> parse_ar_number(std::span<const std::uint8_t> text, int base, ar_sign sign);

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
