// Allocation that ends the process when memory runs out, and the text of system error numbers.
#pragma once

#include <cstddef>

namespace libmox {

/// Remembers the pointer (not a copy) for the out-of-memory message.
void set_oom_program_name(const char* name);

/// Never returns null: a failure prints the out-of-memory message and exits with status 1.
/// A size of 0 is taken as 1.
[[nodiscard]] void* checked_malloc(std::size_t size);
[[nodiscard]] void* checked_realloc(void* block, std::size_t size);
[[nodiscard]] char* checked_strdup(const char* text);

/// The C library's text for the number, or "undocumented error #N" for numbers it does not know.
/// The fallback text lives in one process-wide buffer, valid until the next such call.
[[nodiscard]] const char* system_error_text(int number);

}  // namespace libmox
