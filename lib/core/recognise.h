// Format recognition: which target reads a handle as an object, archive or core file.
#pragma once

#include <span>

#include "lib/core/handle.h"
#include "lib/core/helpers.h"

namespace libmox {

struct mox_target;

enum mox_lto_kind : std::uint8_t {
  MOX_LTO_UNKNOWN,
  MOX_LTO_ORDINARY,
  MOX_LTO_SLIM,
  MOX_LTO_FAT,
  MOX_LTO_MIXED,
};

[[nodiscard]] bool mox_recognise(mox* handle, mox_format format);
/// On an ambiguous result, when `matching` is given, hands back a null-terminated list of target
/// names on the general heap; the caller frees the list.
[[nodiscard]] bool mox_recognise_listing(mox* handle, mox_format format, const char*** matching);
/// Recognition over the given candidates (at most ten, in order) with the given default vector;
/// mox_recognise_listing passes the registry and the library's default.
[[nodiscard]] bool _mox_recognise_among(mox* handle, mox_format format, const char*** matching,
                                        std::span<const mox_target* const> registry,
                                        const mox_target* default_vector);
[[nodiscard]] const char* mox_format_name(mox_format format);
void _mox_classify_lto(mox* handle);

}  // namespace libmox
