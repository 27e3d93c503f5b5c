// Fuzz-only helpers: drive a recognised handle through everything a report would touch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/mox.h"

namespace fuzz_walk {

// Section contents are read too, so that decompression and clipping at the file's end run.
inline void read_sections(libmox::mox* handle) {
  using namespace libmox;
  for_each_section(handle, [](mox* h, mox_section* section) {
    if ((section->flags & MOX_SEC_HAS_CONTENTS) == 0) return;
    std::uint8_t* contents = nullptr;
    if (mox_malloc_and_get_section(h, section, &contents)) mox_heap_free(contents);
  });
}

// The text readers decode a section when it is first read; a small read at the section's end
// decodes the records in front of it on the way, then the whole read must agree with it.
inline void read_section_tails(libmox::mox* handle) {
  using namespace libmox;
  for_each_section(handle, [](mox* h, mox_section* section) {
    if ((section->flags & MOX_SEC_HAS_CONTENTS) == 0 || section->size == 0) return;
    std::uint8_t tail[16];
    const mox_size_type count = section->size < sizeof tail ? section->size : sizeof tail;
    const auto offset = static_cast<mox_file_ptr>(section->size - count);
    if (!mox_section_read(h, section, tail, offset, count)) return;
    std::uint8_t* contents = nullptr;
    if (!mox_malloc_and_get_section(h, section, &contents)) return;
    const bool same = std::memcmp(contents + offset, tail, count) == 0;
    mox_heap_free(contents);
    if (!same) __builtin_trap();
  });
}

// The windowed visit must hand out exactly the symbols the whole read gave, in the same order.
inline void visit_like_read(libmox::mox* handle, libmox::mox_symbol* const* table, std::int64_t count) {
  using namespace libmox;
  struct walk {
    mox_symbol* const* table;
    std::int64_t seen;
    std::int64_t count;
  } state{table, 0, count};
  const std::int64_t visited = for_each_symbol(handle, [&state](mox*, const mox_symbol* s) {
    if (state.seen >= state.count) __builtin_trap();
    const mox_symbol& read = *state.table[state.seen++];
    if (s->value != read.value || s->flags != read.flags || s->section != read.section ||
        std::strcmp(s->name, read.name) != 0)
      __builtin_trap();
  });
  if (visited != count || state.seen != count) __builtin_trap();
}

inline void read_symbols(libmox::mox* handle) {
  using namespace libmox;
  if ((handle->flags & MOX_HAS_SYMBOLS) == 0) return;
  const std::int64_t bound = mox_symbol_table_bound(handle);
  if (bound <= 0) return;
  std::vector<mox_symbol*> table(static_cast<std::size_t>(bound) / sizeof(mox_symbol*) + 1);
  const std::int64_t count = mox_read_symbol_table(handle, table.data());
  if (count < 0) return;
  // Every record handed out must be whole: owned by this handle, named, in a section, and the
  // table must end where the count says.
  if (static_cast<std::size_t>(count) >= table.size() || table[static_cast<std::size_t>(count)] != nullptr)
    __builtin_trap();
  std::size_t name_bytes = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    const mox_symbol* symbol = table[static_cast<std::size_t>(i)];
    if (symbol == nullptr || symbol->owner != handle || symbol->name == nullptr || symbol->section == nullptr ||
        symbol->section->name == nullptr)
      __builtin_trap();
    name_bytes += std::strlen(symbol->name) + std::strlen(symbol->section->name);
  }
  // The names are read in full, so that one running off its string table shows; keep the reads.
  asm volatile("" : : "r"(name_bytes) : "memory");
  visit_like_read(handle, table.data(), count);
}

// Opens the bytes with the named text target, then reads everything a report reads.
inline void walk_text_object(const std::uint8_t* data, std::size_t size, const char* file_name,
                             const char* target_name) {
  using namespace libmox;
  mox* handle = mox_open_memory(file_name, target_name, data, size);
  if (handle == nullptr) return;
  if (mox_recognise(handle, MOX_FORMAT_OBJECT)) {
    read_section_tails(handle);
    read_symbols(handle);
  }
  (void)mox_close(handle);
}

// What reading bytes with one target left behind, as far as a report could tell.
struct text_reading {
  bool recognised = false;
  libmox::mox_error error = libmox::MOX_ERR_NONE;
  std::string messages;
  std::vector<std::string> sections;
  libmox::mox_vma entry = 0;
  std::uint32_t symbols = 0;
  bool operator==(const text_reading&) const = default;
};

inline text_reading read_text(const std::uint8_t* data, std::size_t size, const char* file_name,
                              const libmox::mox_target& target) {
  using namespace libmox;
  text_reading r;
  mox* handle = mox_open_memory(file_name, target.name, data, size);
  if (handle == nullptr) return r;
  mox_set_message_receiver(
      [](const char* message, void* context) { *static_cast<std::string*>(context) += message; }, &r.messages);
  mox_set_error(MOX_ERR_NONE);
  r.recognised = target.recognise_as[MOX_FORMAT_OBJECT](handle) != nullptr;
  r.error = mox_get_error();
  mox_set_message_receiver(nullptr, nullptr);
  for (const mox_section* s = handle->sections; s != nullptr; s = s->next)
    r.sections.push_back(std::string(s->name) + ' ' + std::to_string(s->vma) + ' ' + std::to_string(s->lma) + ' ' +
                         std::to_string(s->size) + ' ' + std::to_string(s->file_pos) + ' ' + std::to_string(s->flags));
  r.entry = handle->entry_address;
  r.symbols = handle->symbol_count;
  (void)mox_close(handle);
  return r;
}

// A fast path decides nothing: the target with its fast pass turned off must read the same bytes
// the same way.
inline void read_both_ways(const std::uint8_t* data, std::size_t size, const char* file_name,
                           const libmox::mox_target& fast, const libmox::mox_target& careful) {
  if (!(read_text(data, size, file_name, fast) == read_text(data, size, file_name, careful))) __builtin_trap();
}

// Returns false when the library cannot be set up, which stops the run for good.
inline bool initialise_library() {
  static const bool initialised = libmox::mox_init_library() == libmox::MOX_ABI_VERSION;
  return initialised;
}

}  // namespace fuzz_walk
