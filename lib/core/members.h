// The lifetime of archive members: the cache of members an archive has open, a member leaving it
// at close, and an archive closing the members and nested archives it still holds.
#pragma once

#include <cstdint>

#include "mox/mox.h"

namespace libmox {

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
