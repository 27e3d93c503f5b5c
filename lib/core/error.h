// Library error codes and their messages, the per-thread current error, the program name and the lock hooks.
#pragma once

#include <array>
#include <cstdint>

namespace libmox {

struct mox;

enum mox_error : std::uint32_t {
  MOX_ERR_NONE,
  MOX_ERR_SYSTEM_CALL,
  MOX_ERR_INVALID_TARGET,
  MOX_ERR_WRONG_FORMAT,
  MOX_ERR_WRONG_MEMBER_FORMAT,
  MOX_ERR_INVALID_OPERATION,
  MOX_ERR_NO_MEMORY,
  MOX_ERR_NO_SYMBOLS,
  MOX_ERR_NO_ARCHIVE_INDEX,
  MOX_ERR_NO_MORE_MEMBERS,
  MOX_ERR_MALFORMED_ARCHIVE,
  MOX_ERR_DSO_MISSING,
  MOX_ERR_FORMAT_NOT_RECOGNIZED,
  MOX_ERR_FORMAT_AMBIGUOUS,
  MOX_ERR_NO_CONTENTS,
  MOX_ERR_NONREPRESENTABLE_SECTION,
  MOX_ERR_NO_DEBUG_SECTION,
  MOX_ERR_BAD_VALUE,
  MOX_ERR_FILE_TRUNCATED,
  MOX_ERR_FILE_TOO_BIG,
  MOX_ERR_CANNOT_HANDLE,
  MOX_ERR_READING_INPUT,
  MOX_ERR_INVALID_CODE,
};

inline constexpr std::array<const char*, 23> mox_error_messages = {
    "no error",
    "system call error",
    "invalid mox target",
    "file in wrong format",
    "archive object file in wrong format",
    "invalid operation",
    "memory exhausted",
    "no symbols",
    "archive has no index; run ranlib to add one",
    "no more archived files",
    "malformed archive",
    "DSO missing from command line",
    "file format not recognized",
    "file format is ambiguous",
    "section has no contents",
    "nonrepresentable section on output",
    "symbol needs debug section which does not exist",
    "bad value",
    "file truncated",
    "file too big",
    "sorry, cannot handle this file",
    "error reading %s: %s",
    "#<invalid error code>",
};
static_assert(mox_error_messages.size() == MOX_ERR_INVALID_CODE + 1);

/// The ABI number the library hands to its client at initialisation.
inline constexpr int MOX_ABI_VERSION = 272;

[[nodiscard]] mox_error mox_get_error();
/// Codes above MOX_ERR_CANNOT_HANDLE are an internal error.
void mox_set_error(mox_error code);
/// Records "error reading NAME: MESSAGE" for the input handle as MOX_ERR_READING_INPUT.
void mox_set_input_error(const mox* input, mox_error code);
[[nodiscard]] const char* mox_error_text(mox_error code);
void mox_print_error(const char* prefix);

/// Stores the pointer, not a copy; "MOX" is used while none is stored.
void mox_set_program_name(const char* name);
[[nodiscard]] const char* _mox_program_name();

[[nodiscard]] int mox_init_library();

/// The library's version text, as version banners show it: "(ZOT tools) 1.0.0".
[[nodiscard]] const char* mox_version_text();

/// Receives one message of the library: the finished text, without the program name in front or
/// a line feed behind it, and the context given with the receiver.
using mox_message_fn = void (*)(const char* text, void* context);
/// Sends the library's warnings and error messages, which otherwise go to standard error after
/// the program name, to `receive` instead; null goes back to standard error. The receiver is
/// shared by all threads; a message longer than 1023 bytes reaches it cut short. Messages about a
/// file whose format is being recognised reach it only once that file's target is known.
void mox_set_message_receiver(mox_message_fn receive, void* context);

/// The tool is single-threaded and installs no locking, so these succeed at once. A real lock
/// would have to be recursive: recognition holds it while the file cache takes it again.
[[nodiscard]] bool mox_acquire_lock();
[[nodiscard]] bool mox_release_lock();

}  // namespace libmox
