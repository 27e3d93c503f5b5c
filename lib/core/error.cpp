// Error codes and their texts, the per-thread current error, the program name, initialisation and lock hooks.
#include "lib/core/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lib/core/diag.h"
#include "lib/core/handle.h"
#include "support/checked_alloc.h"

namespace libmox {
namespace {

// A local copy of the table's template, so that the format checker sees the conversions.
constexpr char input_error_format[] = "error reading %s: %s";
static_assert(std::string_view(mox_error_messages[MOX_ERR_READING_INPUT]) == input_error_format);

thread_local mox_error current_error = MOX_ERR_NONE;
thread_local char* input_error_text = nullptr;

const char* program_name = nullptr;

void clear_input_error_text() {
  std::free(input_error_text);
  input_error_text = nullptr;
}

// Heap copy of "error reading NAME: MESSAGE", or null when memory runs out.
[[nodiscard]] char* format_input_error(const char* name, const char* message) {
  const int length = std::snprintf(nullptr, 0, input_error_format, name, message);
  if (length < 0) return nullptr;
  auto* text = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
  if (text == nullptr) return nullptr;
  std::snprintf(text, static_cast<std::size_t>(length) + 1, input_error_format, name, message);
  return text;
}

}  // namespace

mox_error mox_get_error() { return current_error; }

void mox_set_error(mox_error code) {
  if (code > MOX_ERR_CANNOT_HANDLE) MOX_INTERNAL_ERROR("mox_set_error");
  current_error = code;
}

void mox_set_input_error(const mox* input, mox_error code) {
  current_error = MOX_ERR_NONE;
  clear_input_error_text();
  if (code > MOX_ERR_CANNOT_HANDLE) MOX_INTERNAL_ERROR("mox_set_input_error");
  const char* name = input != nullptr && input->file_name != nullptr ? input->file_name : "";
  input_error_text = format_input_error(name, mox_error_text(code));
  current_error = input_error_text != nullptr ? MOX_ERR_READING_INPUT : MOX_ERR_NO_MEMORY;
}

void _mox_restore_error(mox_error saved) {
  if (saved == MOX_ERR_READING_INPUT) {
    current_error = saved;
    return;
  }
  mox_set_error(saved);
}

const char* mox_error_text(mox_error code) {
  // Before any input error, or after one whose text could not be allocated, the template stands in.
  if (code == MOX_ERR_READING_INPUT && input_error_text != nullptr) return input_error_text;
  // errno is read now, not when the error was recorded: callers ask before further system calls.
  if (code == MOX_ERR_SYSTEM_CALL) return system_error_text(errno);
  if (code >= MOX_ERR_INVALID_CODE) return mox_error_messages[MOX_ERR_INVALID_CODE];
  return mox_error_messages[code];
}

void mox_print_error(const char* prefix) {
  // Take the text first: flushing standard output may change errno.
  const char* text = mox_error_text(current_error);
  std::fflush(stdout);
  if (prefix != nullptr && *prefix != '\0') {
    std::fprintf(stderr, "%s: %s\n", prefix, text);
  } else {
    std::fprintf(stderr, "%s\n", text);
  }
  std::fflush(stderr);
}

void mox_set_program_name(const char* name) { program_name = name; }

const char* _mox_program_name() { return program_name != nullptr ? program_name : "MOX"; }

int mox_init_library() {
  current_error = MOX_ERR_NONE;
  clear_input_error_text();
  _mox_install_default_handlers();
  return MOX_ABI_VERSION;
}

}  // namespace libmox
