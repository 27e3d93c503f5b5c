// The registry of target vectors in recognition order, the default target, and selection by name.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "lib/core/target.h"
#include "mox/mox.h"

namespace libmox {

inline constexpr std::size_t MOX_REGISTRY_LENGTH = 11;  // counting the terminator

/// The registry in recognition order, ending with null.
extern const std::array<const mox_target*, MOX_REGISTRY_LENGTH> mox_target_registry;

/// What a list of candidate targets tells from a file's first bytes: whether every candidate's
/// archive recogniser refuses a file without one of its magics before doing anything else, and
/// the lists of magics there are to compare, each once (a candidate without magics refuses every
/// file).
struct mox_registry_summary {
  bool all_magic_first = true;
  unsigned list_count = 0;
  std::array<std::span<const mox_archive_magic>, MOX_REGISTRY_LENGTH> lists{};
};

[[nodiscard]] constexpr bool same_magics(std::span<const mox_archive_magic> a, std::span<const mox_archive_magic> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

/// The summary of candidates in recognition order, up to the null that ends them.
[[nodiscard]] constexpr mox_registry_summary mox_summarise_registry(std::span<const mox_target* const> registry) {
  mox_registry_summary summary;
  for (const mox_target* t : registry) {
    if (t == nullptr) break;
    if (!t->archive_magic_first) return mox_registry_summary{.all_magic_first = false};
    bool known = t->archive_magics.empty();
    for (unsigned i = 0; i < summary.list_count && !known; ++i) known = same_magics(summary.lists[i], t->archive_magics);
    if (!known && summary.list_count < summary.lists.size()) summary.lists[summary.list_count++] = t->archive_magics;
  }
  return summary;
}

/// The summary of mox_target_registry, worked out once.
[[nodiscard]] const mox_registry_summary& mox_target_registry_summary();

[[nodiscard]] const mox_target* mox_select_target(const char* name, mox* handle);
using mox_target_predicate_fn = bool (*)(const mox_target* target, void* arg);
[[nodiscard]] const mox_target* mox_first_target_where(mox_target_predicate_fn predicate, void* arg);

}  // namespace libmox
