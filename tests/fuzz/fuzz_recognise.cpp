// libFuzzer target: recognise arbitrary bytes as an object or a core file, walk its sections and
// read its symbols.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/mox.h"

using namespace libmox;

namespace {

void read_sections(mox* handle) {
  for_each_section(handle, [](mox* h, mox_section* section) {
    if ((section->flags & MOX_SEC_HAS_CONTENTS) == 0) return;
    std::uint8_t* contents = nullptr;
    if (mox_malloc_and_get_section(h, section, &contents)) mox_heap_free(contents);
  });
}

void read_symbols(mox* handle) {
  if ((handle->flags & MOX_HAS_SYMBOLS) == 0) return;
  const std::int64_t bound = handle->target->symbol_table_bound(handle);
  if (bound <= 0) return;
  std::vector<mox_symbol*> table(static_cast<std::size_t>(bound) / sizeof(mox_symbol*) + 1);
  (void)handle->target->read_symbol_table(handle, table.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool initialised = mox_init_library() == MOX_ABI_VERSION;
  if (!initialised) return 0;
  mox* handle = mox_open_memory("fuzz.o", nullptr, data, size);
  if (handle == nullptr) return 0;
  // The last byte decides whether compressed sections are presented decompressed.
  if (size != 0 && (data[size - 1] & 1) != 0) handle->flags |= MOX_DECOMPRESS;
  if (mox_recognise(handle, MOX_FORMAT_OBJECT)) {
    read_sections(handle);
    read_symbols(handle);
  } else if (mox_recognise(handle, MOX_FORMAT_CORE)) {
    read_sections(handle);
    (void)mox_core_command(handle);
  }
  (void)mox_close(handle);
  return 0;
}
