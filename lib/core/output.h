// Opening a file for writing and choosing what kind of file a new output handle becomes.
#pragma once

#include "lib/core/handle.h"

namespace libmox {

/// Opens `file_name` for writing with the named target (the default target when none is named).
/// A regular file already there is replaced.
[[nodiscard]] mox* mox_open_write(const char* file_name, const char* target_name);
/// Makes a new output handle an object, archive or core file of its target, attaching the
/// target's private writing record; mox_close then finishes the file.
[[nodiscard]] bool mox_set_format(mox* handle, mox_format format);

}  // namespace libmox
