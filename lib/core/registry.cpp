// The registry of target vectors, the default target, and selection of a target by name.
// This is the one file of the core that knows every format.
#include "lib/core/registry.h"

#include <cstdlib>
#include <cstring>

#include "lib/core/error.h"
#include "lib/elf/elf.h"
#include "lib/formats/binary/binary.h"
#include "lib/formats/ihex/ihex.h"
#include "lib/formats/plugin/plugin.h"
#include "lib/formats/srec/srec.h"
#include "lib/formats/tekhex/tekhex.h"
#include "lib/formats/verilog/verilog.h"
#include "support/paths.h"

namespace libmox {

// The order decides recognition and the order of target lists.
const std::array<const mox_target*, MOX_REGISTRY_LENGTH> mox_target_registry = {
    &elf32_avr_vec, &elf32_little_vec, &elf32_big_vec, &srec_vec,  &symbolsrec_vec, &verilog_vec,
    &tekhex_vec,    &binary_vec,       &ihex_vec,      &plugin_vec, nullptr,
};

const mox_registry_summary& mox_target_registry_summary() {
  static const mox_registry_summary summary = mox_summarise_registry(mox_target_registry);
  return summary;
}

namespace {

// The default vector list: one entry, then the terminator.
std::array<const mox_target*, 2> default_vectors = {&elf32_avr_vec, nullptr};

const mox_target* find_target(const char* name) {
  for (const mox_target* t : mox_target_registry)
    if (t != nullptr && std::strcmp(t->name, name) == 0) return t;
  // Configuration triples such as "avr-unknown-none" name the AVR target.
  if (wildcard_match("avr-*-*", name) == 0) return &elf32_avr_vec;
  mox_set_error(MOX_ERR_INVALID_TARGET);
  return nullptr;
}

const mox_target* default_target() {
  return default_vectors[0] != nullptr ? default_vectors[0] : mox_target_registry[0];
}

}  // namespace

const mox_target* mox_default_target() {
  return default_target();
}

const mox_target* mox_select_target(const char* name, mox* handle) {
  if (name == nullptr) name = std::getenv("ZOTTARGET");
  if (name == nullptr || std::strcmp(name, "default") == 0) {
    const mox_target* target = default_target();
    if (handle != nullptr) {
      handle->target = target;
      handle->target_by_default = 1;
    }
    return target;
  }
  if (handle != nullptr) handle->target_by_default = 0;
  const mox_target* target = find_target(name);
  if (target != nullptr && handle != nullptr) handle->target = target;
  return target;
}

bool mox_make_default_target(const char* name) {
  if (default_vectors[0] != nullptr && std::strcmp(default_vectors[0]->name, name) == 0) return true;
  const mox_target* target = find_target(name);
  if (target == nullptr) return false;
  default_vectors[0] = target;
  return true;
}

const char** mox_list_target_names() {
  std::size_t count = 0;
  while (mox_target_registry[count] != nullptr) ++count;
  auto** names = static_cast<const char**>(mox_heap_alloc((count + 1) * sizeof(const char*)));
  if (names == nullptr) return nullptr;
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // The first vector may be listed again further on as an alias; name it once.
    if (i > 0 && mox_target_registry[i] == mox_target_registry[0]) continue;
    names[n++] = mox_target_registry[i]->name;
  }
  names[n] = nullptr;
  return names;
}

const mox_target* mox_first_target_where(mox_target_predicate_fn predicate, void* arg) {
  for (const mox_target* t : mox_target_registry)
    if (t != nullptr && predicate(t, arg)) return t;
  return nullptr;
}

}  // namespace libmox
