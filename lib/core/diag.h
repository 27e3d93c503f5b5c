// The diagnostic printer with its %pA and %pB directives, capture of warnings during recognition,
// assertions and internal errors.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace libmox {

struct mox;
struct mox_section;
struct mox_target;

/// The package's version text, shared with the tool's version banner.
inline constexpr const char* MOX_VERSION_TEXT = "(ZOT tools) 1.0.0";

enum mox_format_arg_tag : std::uint8_t {
  MOX_ARG_NONE,
  MOX_ARG_INT,
  MOX_ARG_LONG,
  MOX_ARG_LONG_LONG,
  MOX_ARG_DOUBLE,
  MOX_ARG_LONG_DOUBLE,
  MOX_ARG_POINTER,
};

struct mox_format_arg {
  mox_format_arg_tag tag;
  union {
    int i;
    long l;
    long long ll;
    double d;
    long double ld;
    const void* p;
  } value;
};

inline constexpr int MOX_MAX_FORMAT_ARGS = 9;

/// A printf-like sink: (stream, sub-format, one value) -> characters produced, or -1.
using mox_print_fn = int (*)(void* stream, const char* format, ...);

/// Fills the argument slots from `ap` and returns how many were read.
int _mox_doprnt_scan(const char* format, va_list ap, mox_format_arg* args);
/// Prints `format` piece by piece through `print`; returns the last result of `print`.
int _mox_doprnt(mox_print_fn print, void* stream, const char* format, const mox_format_arg* args);

/// Reports one problem met in a file. Never fails and never ends the process.
void _mox_diagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));

struct mox_message {
  mox_message* next;
  // The NUL-terminated text follows the record.
  [[nodiscard]] const char* text() const { return reinterpret_cast<const char*>(this + 1); }
};

struct mox_message_list {
  mox* handle;
  const mox_target* target;  // mox_unclaimed_target until the first message arrives
  mox_message* messages;
  mox_message_list* next;
};

/// Target of a message list that no message has claimed yet.
extern const mox_target* const mox_unclaimed_target;

/// Starts capturing into `first`, or suppresses when a capture is already running on this
/// thread; returns the state to hand back to _mox_restore_capture.
[[nodiscard]] void* _mox_capture_messages(mox_message_list* first);
void _mox_restore_capture(void* previous);
/// Frees every captured message and every record after the first; the first record, which
/// belongs to the recognition, is left with no messages and no next record.
void _mox_free_captured(mox_message_list* first);

/// Installs the default diagnostic and assertion handlers; mox_init_library calls it.
void _mox_install_default_handlers();

void _mox_assert_failed(const char* file, int line);
[[noreturn]] void _mox_internal_error(const char* file, int line, const char* function);

}  // namespace libmox

#define MOX_ASSERT(condition)                                       \
  do {                                                              \
    if (!(condition)) ::libmox::_mox_assert_failed(__FILE_NAME__, __LINE__); \
  } while (0)
#define MOX_INTERNAL_ERROR(function) ::libmox::_mox_internal_error(__FILE_NAME__, __LINE__, function)
