// Allocation that ends the process when memory runs out, and the text of system error numbers.
#include "support/checked_alloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace libmox {
namespace {

const char* oom_program_name = "";

// Long enough for "undocumented error #-2147483648".
char undocumented_error_text[48];

[[noreturn]] void report_out_of_memory(std::size_t size) {
  std::fflush(stdout);
  std::fprintf(stderr, "\n%s%sout of memory allocating %lu bytes\n", oom_program_name,
               *oom_program_name != '\0' ? ": " : "", static_cast<unsigned long>(size));
  std::exit(1);
}

}  // namespace

void set_oom_program_name(const char* name) { oom_program_name = name != nullptr ? name : ""; }

void* checked_malloc(std::size_t size) {
  if (size == 0) size = 1;
  void* block = std::malloc(size);
  if (block == nullptr) report_out_of_memory(size);
  return block;
}

void* checked_realloc(void* block, std::size_t size) {
  if (size == 0) size = 1;
  void* resized = block != nullptr ? std::realloc(block, size) : std::malloc(size);
  if (resized == nullptr) report_out_of_memory(size);
  return resized;
}

char* checked_strdup(const char* text) {
  const std::size_t length = std::strlen(text) + 1;
  return static_cast<char*>(std::memcpy(checked_malloc(length), text, length));
}

const char* system_error_text(int number) {
  // glibc has a text for every number: the ones it does not know come back as "Unknown error N".
  const char* text = std::strerror(number);
  char unknown[48];
  std::snprintf(unknown, sizeof unknown, "Unknown error %d", number);
  if (std::strcmp(text, unknown) != 0) return text;
  std::snprintf(undocumented_error_text, sizeof undocumented_error_text, "undocumented error #%d", number);
  return undocumented_error_text;
}

}  // namespace libmox
