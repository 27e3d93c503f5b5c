// Archives in the Unix ar format: member iteration.
#pragma once

#include "lib/core/handle.h"

namespace libmox {

/// The member after `previous` (the first for null); null at the end with "no more archived files".
[[nodiscard]] mox* mox_archive_next_member(mox* archive, mox* previous);

}  // namespace libmox
