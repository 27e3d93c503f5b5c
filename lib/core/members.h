// The lifetime of archive members: the cache of members an archive has open, a member leaving it
// at close, and an archive closing the members and nested archives it still holds. Also the
// layout of the member header that every member record keeps a copy of, and its numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "mox/mox.h"

namespace libmox {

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

/// The member whose header is at `position` of `archive`, when it is open and cached; else null.
[[nodiscard]] mox* _mox_cached_member(const mox* archive, std::uint64_t position);
/// Enters an opened member into its archive's cache under its header position, replacing any
/// entry there. The member needs its member record. False (memory exhausted) when that fails.
[[nodiscard]] bool _mox_cache_member(mox* archive, mox* member, std::uint64_t position);
/// Closes the nested archives pushed onto the archive's list since `keep` was its head.
void _mox_close_nested_archives_until(mox* archive, mox* keep);
/// Every handle's release at close: an archive closes the members and nested archives it still
/// holds (the members it was to write, for one opened for writing), and a member leaves its
/// archive's cache.
[[nodiscard]] bool _mox_release_members(mox* handle);

}  // namespace libmox
