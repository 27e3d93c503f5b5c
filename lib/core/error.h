// The library's own side of errors: input error texts, the program name for messages and the lock
// hooks. The codes, their messages and the current error are public, in mox/mox.h.
#pragma once

#include "mox/mox.h"

namespace libmox {

struct mox;

/// Records "error reading NAME: MESSAGE" for the input handle as MOX_ERR_READING_INPUT.
void mox_set_input_error(const mox* input, mox_error code);
[[nodiscard]] const char* _mox_program_name();
/// Puts back an error saved earlier with mox_get_error, an input error ("error reading NAME: ...")
/// included, whose text stays until the next input error replaces it; mox_set_error refuses that
/// code.
void _mox_restore_error(mox_error saved);

/// The tool is single-threaded and installs no locking, so these succeed at once. A real lock
/// would have to be recursive: recognition holds it while the file cache takes it again.
/// They are taken around every cached read and seek, so they are defined here, where a call
/// costs nothing.
[[nodiscard]] inline bool mox_acquire_lock() { return true; }
[[nodiscard]] inline bool mox_release_lock() { return true; }

}  // namespace libmox
