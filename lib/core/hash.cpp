// Chained string-keyed hash tables: lookup, insertion with growth through a list of primes, rename, replace, walk.
#include "lib/core/hash.h"

#include <array>
#include <cstring>
#include <utility>

#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "support/pool.h"

namespace libmox {

namespace {

// Bucket arrays of this many entries or more are refused: their byte size would not fit the pool's lengths.
constexpr std::uint64_t max_bucket_count = std::uint64_t{1} << 29;

// The largest prime below 2^k for k = 5 to 32.
constexpr std::array<std::uint32_t, 28> growth_sizes = {
    31,        61,        127,        251,        509,        1021,       2039,       4093,
    8191,      16381,     32749,      65521,      131071,     262139,     524287,     1048573,
    2097143,   4194301,   8388593,    16777213,   33554393,   67108859,   134217689,  268435399,
    536870909, 1073741789, 2147483647, 4294967291U,
};
// There is one size for each k from 5 to 32, which makes 28.
static_assert(growth_sizes.size() == 28);

constexpr bool is_prime(std::uint64_t n) {
  // Numbers below 2 and even numbers are settled at once; otherwise odd divisors are tried up to
  // the square root.
  if (n < 2 || n % 2 == 0) return n == 2;
  for (std::uint64_t d = 3; d * d <= n; d += 2)
    if (n % d == 0) return false;
  return true;
}

constexpr bool is_largest_prime_below_power(std::size_t i) {
  // Entry i belongs to 2^(i+5): entry 0 must be 31, with no prime from 32 up to the limit, which
  // holds because 32 is the limit itself.
  const std::uint64_t limit = std::uint64_t{1} << (i + 5);
  if (!is_prime(growth_sizes[i])) return false;
  for (std::uint64_t n = growth_sizes[i] + 1; n < limit; ++n)
    if (is_prime(n)) return false;
  return true;
}

// One constant evaluation per size keeps each within the compiler's step limit.
template <std::size_t I>
constexpr bool growth_size_checked = is_largest_prime_below_power(I);

// The fold runs every index through its own constant evaluation and fails the build if any size is
// wrong.
static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
  return (growth_size_checked<I> && ...);
}(std::make_index_sequence<growth_sizes.size()>{}));

// Size is at least 1 after initialisation, since a bucket count of 0 is raised to 1.
[[nodiscard]] std::uint32_t bucket_of(const mox_hash_table* table, std::uint32_t hash) { return hash % table->size; }

// The first growth size above `size`, or 0 when there is none the table may take.
[[nodiscard]] std::uint32_t next_size(std::uint32_t size) {
  // Example: 13 gives 31, and 31 gives 61; from 536870909 the next candidate, 1073741789, reaches
  // 2^29, so 0 is returned and the table stops growing.
  for (std::uint32_t candidate : growth_sizes) {
    if (candidate <= size) continue;
    return candidate < max_bucket_count ? candidate : 0;
  }
  return 0;
}

// Moves each old chain in runs of equal hashes, so that entries with the same key keep their order.
void move_entries(mox_hash_table* table, mox_hash_entry** new_buckets, std::uint32_t new_size) {
  // A run of equal hashes moves as one piece to the front of its new bucket, keeping its order;
  // the old bucket array stays in the pool.
  for (std::uint32_t i = 0; i < table->size; ++i) {
    mox_hash_entry* entry = table->buckets[i];
    while (entry != nullptr) {
      mox_hash_entry* run_end = entry;
      while (run_end->next != nullptr && run_end->next->hash == entry->hash) run_end = run_end->next;
      mox_hash_entry* rest = run_end->next;
      mox_hash_entry** head = &new_buckets[entry->hash % new_size];
      run_end->next = *head;
      *head = entry;
      entry = rest;
    }
  }
}

// A table that cannot grow keeps working with longer chains.
void resize(mox_hash_table* table, std::uint32_t new_size) {
  // Once frozen, mox_hash_link and mox_hash_reserve no longer resize the table.
  if (new_size == 0) {
    table->frozen = 1;
    return;
  }
  auto* new_buckets = static_cast<mox_hash_entry**>(
      pool_alloc_zeroed(table->pool, static_cast<std::uint32_t>(new_size * sizeof(mox_hash_entry*))));
  if (new_buckets == nullptr) {
    table->frozen = 1;
    return;
  }
  move_entries(table, new_buckets, new_size);
  table->buckets = new_buckets;
  table->size = new_size;
}

// The link that points at `entry` in its chain, or null when the entry is not there.
[[nodiscard]] mox_hash_entry** link_to(mox_hash_table* table, const mox_hash_entry* entry) {
  // The search follows only the bucket chosen by the entry's stored hash, so that hash must match
  // the chain the entry sits in.
  mox_hash_entry** link = &table->buckets[bucket_of(table, entry->hash)];
  while (*link != nullptr && *link != entry) link = &(*link)->next;
  return *link == entry ? link : nullptr;
}

[[nodiscard]] const char* copy_key(mox_hash_table* table, const char* key) {
  const std::size_t length = std::strlen(key) + 1;
  // A length beyond 32 bits cannot be passed to the pool and counts as running out of memory.
  void* copy = length <= UINT32_MAX ? pool_alloc(table->pool, static_cast<std::uint32_t>(length)) : nullptr;
  if (copy == nullptr) {
    mox_set_error(MOX_ERR_NO_MEMORY);
    return nullptr;
  }
  return static_cast<const char*>(std::memcpy(copy, key, length));
}

}  // namespace

std::uint32_t mox_hash_string(const char* key) {
  std::uint32_t h = 0;
  std::uint32_t length = 0;
  for (const auto* p = reinterpret_cast<const unsigned char*>(key); *p != 0; ++p, ++length) {
    // Each byte is added together with a copy shifted by 17 bits, then folded down by a shift of
    // 2; the length is mixed in the same way at the end.
    h += *p + (static_cast<std::uint32_t>(*p) << 17);
    h ^= h >> 2;
  }
  h += length + (length << 17);
  h ^= h >> 2;
  return h;
}

bool mox_hash_init_sized(mox_hash_table* table, mox_hash_new_entry_fn new_entry, std::uint32_t entry_size,
                         std::uint32_t bucket_count) {
  // An empty bucket array would leave nothing to take the remainder by.
  if (bucket_count == 0) bucket_count = 1;
  // The limit keeps the bucket array's byte size within the pool's 32-bit lengths.
  if (bucket_count >= max_bucket_count) {
    mox_set_error(MOX_ERR_NO_MEMORY);
    return false;
  }
  table->pool = pool_create();
  if (table->pool == nullptr) {
    mox_set_error(MOX_ERR_NO_MEMORY);
    return false;
  }
  const auto bytes = static_cast<std::uint32_t>(bucket_count * sizeof(mox_hash_entry*));
  table->buckets = static_cast<mox_hash_entry**>(pool_alloc_zeroed(table->pool, bytes));
  if (table->buckets == nullptr) {
    pool_free(table->pool);
    table->pool = nullptr;
    mox_set_error(MOX_ERR_NO_MEMORY);
    return false;
  }
  table->frozen = 0;
  table->index_put_off = 0;
  table->index_reserve = 0;
  table->unindexed = nullptr;
  table->last_unindexed = nullptr;
  table->size = bucket_count;
  table->entry_size = entry_size;
  table->count = 0;
  table->new_entry = new_entry;
  return true;
}

bool mox_hash_init(mox_hash_table* table, mox_hash_new_entry_fn new_entry, std::uint32_t entry_size) {
  return mox_hash_init_sized(table, new_entry, entry_size, MOX_HASH_DEFAULT_SIZE);
}

void mox_hash_free(mox_hash_table* table) {
  if (table->pool != nullptr) pool_free(table->pool);
  table->pool = nullptr;
  table->buckets = nullptr;
  table->size = 0;
  table->count = 0;
  table->index_put_off = 0;
  table->unindexed = nullptr;
  table->last_unindexed = nullptr;
}

mox_hash_entry* mox_hash_find(mox_hash_table* table, const char* key, bool create, bool copy) {
  // A null key trips the assertion and finds nothing.
  if (key == nullptr) {
    MOX_ASSERT(key != nullptr);
    return nullptr;
  }
  const std::uint32_t hash = mox_hash_string(key);
  for (mox_hash_entry* e = table->buckets[bucket_of(table, hash)]; e != nullptr; e = e->next) {
    // The stored hash is compared before the string, so most mismatches cost no strcmp.
    if (e->hash == hash && std::strcmp(e->key, key) == 0) return e;
  }
  if (!create) return nullptr;
  // With copy, the key lives in the table's pool and the caller's string may go; without it, the
  // caller's string must outlive the entry.
  if (copy) {
    key = copy_key(table, key);
    if (key == nullptr) return nullptr;
  }
  return mox_hash_add(table, key, hash);
}

mox_hash_entry* mox_hash_add(mox_hash_table* table, const char* key, std::uint32_t hash) {
  // new_entry gets null so it allocates the entry; the key is set afterwards whatever the callback
  // stored.
  mox_hash_entry* entry = table->new_entry(nullptr, table, key);
  if (entry == nullptr) return nullptr;
  entry->key = key;
  mox_hash_link(table, entry, hash);
  return entry;
}

void mox_hash_link(mox_hash_table* table, mox_hash_entry* entry, std::uint32_t hash) {
  entry->hash = hash;
  mox_hash_entry** head = &table->buckets[bucket_of(table, hash)];
  entry->next = *head;
  *head = entry;
  ++table->count;
  // The table grows once the count passes three quarters of the size: with 13 buckets the limit is
  // 39 / 4 = 9, so the tenth entry moves the table to 31 buckets.
  if (table->frozen == 0 && table->count > table->size * std::uint64_t{3} / 4) resize(table, next_size(table->size));
}

void mox_hash_reserve(mox_hash_table* table, std::uint64_t expected) {
  std::uint32_t size = table->size;
  // Example: 13 buckets with 100 expected steps through 31, 61 and 127 (limit 95) to 251 (limit
  // 188), and then resizes once.
  while (expected > size * std::uint64_t{3} / 4) {
    const std::uint32_t next = next_size(size);
    if (next == 0) break;
    size = next;
  }
  if (table->frozen == 0 && size != table->size) resize(table, size);
}

void mox_hash_rename(mox_hash_table* table, const char* new_key, mox_hash_entry* entry) {
  // A missing entry is an internal error.
  mox_hash_entry** link = link_to(table, entry);
  if (link == nullptr) MOX_INTERNAL_ERROR("mox_hash_rename");
  *link = entry->next;
  // The new key is stored as given, not copied; the count does not change and no growth check
  // runs.
  entry->key = new_key;
  entry->hash = mox_hash_string(new_key);
  mox_hash_entry** head = &table->buckets[bucket_of(table, entry->hash)];
  entry->next = *head;
  *head = entry;
}

void mox_hash_replace(mox_hash_table* table, mox_hash_entry* old_entry, mox_hash_entry* new_entry) {
  // Only the link that pointed at the old entry changes; new_entry's own next and hash fields are
  // used as they stand.
  mox_hash_entry** link = link_to(table, old_entry);
  if (link == nullptr) MOX_INTERNAL_ERROR("mox_hash_replace");
  *link = new_entry;
}

void* mox_hash_alloc(mox_hash_table* table, std::uint32_t size) {
  void* block = pool_alloc(table->pool, size);
  // A null result for a size of 0 is not reported as an error.
  if (block == nullptr && size != 0) mox_set_error(MOX_ERR_NO_MEMORY);
  return block;
}

// Entries the visitor adds go into the chains but never resize the table under the walk. A table
// that had stopped growing for good stays that way afterwards.
void mox_hash_walk(mox_hash_table* table, mox_hash_visit_fn visit, void* arg) {
  const unsigned was_frozen = table->frozen;
  // Freezing during the walk stops mox_hash_link from swapping the bucket array under the loop;
  // the old state comes back after a full walk and after an early stop alike.
  table->frozen = 1;
  for (std::uint32_t i = 0; i < table->size; ++i) {
    for (mox_hash_entry* e = table->buckets[i]; e != nullptr; e = e->next) {
      if (!visit(e, arg)) {
        table->frozen = was_frozen;
        return;
      }
    }
  }
  table->frozen = was_frozen;
}

mox_hash_entry* mox_hash_new_entry(mox_hash_entry* entry, mox_hash_table* table, const char* key) {
  // A derived entry may pass its own storage; otherwise a block comes from the table's pool.
  if (entry == nullptr) entry = static_cast<mox_hash_entry*>(mox_hash_alloc(table, sizeof(mox_hash_entry)));
  if (entry == nullptr) return nullptr;
  *entry = mox_hash_entry{nullptr, key, 0};
  return entry;
}

}  // namespace libmox
