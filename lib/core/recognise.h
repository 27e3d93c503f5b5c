// Format recognition: which target reads a handle as an object, archive or core file.
#pragma once

#include "lib/core/handle.h"
#include "lib/core/helpers.h"

namespace libmox {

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
[[nodiscard]] const char* mox_format_name(mox_format format);
void _mox_classify_lto(mox* handle);

/// The clean-up routine of a recogniser that attaches nothing beyond pool memory.
void mox_noop_cleanup(mox* handle);

}  // namespace libmox
