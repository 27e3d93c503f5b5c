// Chained string-keyed hash tables whose buckets, entries and keys live in one pool.
#pragma once

#include <cstdint>

#include "mox/mox.h"

namespace libmox {

struct object_pool;
struct mox_hash_table;

using mox_hash_visit_fn = bool (*)(mox_hash_entry* entry, void* arg);

inline constexpr std::uint32_t MOX_HASH_DEFAULT_SIZE = 4051;

[[nodiscard]] bool mox_hash_init_sized(mox_hash_table* table, mox_hash_new_entry_fn new_entry,
                                       std::uint32_t entry_size, std::uint32_t bucket_count);
[[nodiscard]] bool mox_hash_init(mox_hash_table* table, mox_hash_new_entry_fn new_entry, std::uint32_t entry_size);
void mox_hash_free(mox_hash_table* table);
[[nodiscard]] mox_hash_entry* mox_hash_find(mox_hash_table* table, const char* key, bool create, bool copy);
[[nodiscard]] mox_hash_entry* mox_hash_add(mox_hash_table* table, const char* key, std::uint32_t hash);
/// Puts an entry made elsewhere at the head of its chain, as mox_hash_add puts a new one.
void mox_hash_link(mox_hash_table* table, mox_hash_entry* entry, std::uint32_t hash);
/// Grows the table at once to the size that adding `expected` entries would grow it to, so
/// that a caller who knows the count does not pay for the steps in between.
void mox_hash_reserve(mox_hash_table* table, std::uint64_t expected);
void mox_hash_rename(mox_hash_table* table, const char* new_key, mox_hash_entry* entry);
void mox_hash_replace(mox_hash_table* table, mox_hash_entry* old_entry, mox_hash_entry* new_entry);
[[nodiscard]] void* mox_hash_alloc(mox_hash_table* table, std::uint32_t size);
void mox_hash_walk(mox_hash_table* table, mox_hash_visit_fn visit, void* arg);
[[nodiscard]] mox_hash_entry* mox_hash_new_entry(mox_hash_entry* entry, mox_hash_table* table, const char* key);
[[nodiscard]] std::uint32_t mox_hash_string(const char* key);

}  // namespace libmox
