// Open-addressing hash table of caller-owned element pointers, sized by primes, with double hashing.
#include "support/open_hash.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace libmox {
namespace {

// The reciprocal ceil(2^64 / d) turns x mod d into two multiplications and a shift, exact for
// every 32-bit x and d (Lemire, Kaser and Kurz, "Faster remainder by direct computation").
consteval std::uint64_t reciprocal_of(std::uint32_t divisor) { return UINT64_MAX / divisor + 1; }

constexpr std::uint32_t fast_remainder(std::uint32_t value, std::uint32_t divisor, std::uint64_t reciprocal) {
  const std::uint64_t fraction = reciprocal * value;
  return static_cast<std::uint32_t>((static_cast<unsigned __int128>(fraction) * divisor) >> 64);
}

struct prime_entry {
  std::uint32_t prime;
  std::uint64_t reciprocal;          // for value % prime, the first slot
  std::uint64_t reciprocal_minus_2;  // for value % (prime - 2), the probe step
};

// For k = 3 to 32 the largest prime below 2^k.
constexpr std::array<std::uint32_t, 30> primes = {
    7,        13,        31,        61,        127,        251,        509,        1021,
    2039,     4093,      8191,      16381,     32749,      65521,      131071,     262139,
    524287,   1048573,   2097143,   4194301,   8388593,    16777213,   33554393,   67108859,
    134217689, 268435399, 536870909, 1073741789, 2147483647, 4294967291U,
};
static_assert(primes.size() == OHT_PRIME_COUNT);

consteval std::array<prime_entry, OHT_PRIME_COUNT> make_prime_table() {
  std::array<prime_entry, OHT_PRIME_COUNT> table{};
  for (std::size_t i = 0; i < primes.size(); ++i) {
    table[i] = {primes[i], reciprocal_of(primes[i]), reciprocal_of(primes[i] - 2)};
  }
  return table;
}

constexpr std::array<prime_entry, OHT_PRIME_COUNT> prime_table = make_prime_table();

consteval bool remainders_agree(std::uint32_t value) {
  for (const prime_entry& entry : prime_table) {
    const std::uint32_t p = entry.prime;
    if (fast_remainder(value, p, entry.reciprocal) != value % p) return false;
    if (fast_remainder(value, p - 2, entry.reciprocal_minus_2) != value % (p - 2)) return false;
  }
  return true;
}

consteval bool remainders_agree_at_the_primes() {
  for (const prime_entry& entry : prime_table) {
    for (const std::uint32_t value : {entry.prime - 3, entry.prime - 2, entry.prime - 1, entry.prime}) {
      if (!remainders_agree(value)) return false;
    }
  }
  return true;
}

static_assert(remainders_agree(0) && remainders_agree(1) && remainders_agree(2) && remainders_agree(0x7fffffff) &&
              remainders_agree(0x80000000) && remainders_agree(0xfffffffa) && remainders_agree(UINT32_MAX));
static_assert(remainders_agree_at_the_primes());

void* const tombstone = reinterpret_cast<void*>(std::uintptr_t{1});

bool holds_element(const void* slot) { return slot != nullptr && slot != tombstone; }

// The position of the smallest prime not below `count`.
std::size_t prime_index_for(std::size_t count) {
  std::size_t low = 0;
  std::size_t high = prime_table.size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (prime_table[middle].prime < count) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == prime_table.size()) {
    std::fprintf(stderr, "Cannot find prime bigger than %lu\n", static_cast<unsigned long>(count));
    std::abort();
  }
  return low;
}

}  // namespace

struct open_hash_table {
  oht_hash_fn hash;
  oht_equal_fn equal;
  oht_release_fn release;
  void** slots;
  std::size_t size;
  std::size_t size_index;
  std::size_t occupied;  // elements and tombstones
  std::size_t tombstones;
  std::uint32_t searches;
  std::uint32_t collisions;
  oht_alloc_fn allocate;
  oht_free_fn free_block;
  void* alloc_arg;
  oht_alloc_arg_fn allocate_with_arg;
  oht_free_arg_fn free_with_arg;
};

namespace {

void* table_allocate(const open_hash_table* table, std::size_t count, std::size_t size) {
  if (table->allocate_with_arg != nullptr) return table->allocate_with_arg(table->alloc_arg, count, size);
  return table->allocate(count, size);
}

void table_free(const open_hash_table* table, void* block) {
  if (table->allocate_with_arg != nullptr) {
    if (table->free_with_arg != nullptr) table->free_with_arg(table->alloc_arg, block);
    return;
  }
  if (table->free_block != nullptr) table->free_block(block);
}

// Walks the probe sequence of one hash: the first slot, then steps of 1 + hash mod (size - 2).
struct probe {
  std::size_t index;
  std::size_t step;

  probe(const open_hash_table* table, std::uint32_t hash) {
    const prime_entry& entry = prime_table[table->size_index];
    index = fast_remainder(hash, entry.prime, entry.reciprocal);
    step = 1 + fast_remainder(hash, entry.prime - 2, entry.reciprocal_minus_2);
  }

  void next(std::size_t size) {
    index += step;
    if (index >= size) index -= size;
  }
};

// The first empty slot for `hash` in a table that has no tombstones.
void** find_empty_slot(open_hash_table* table, std::uint32_t hash) {
  probe at(table, hash);
  for (;;) {
    void** slot = &table->slots[at.index];
    if (*slot == nullptr) return slot;
    if (*slot == tombstone) std::abort();
    at.next(table->size);
  }
}

// Rehashes into a new slot array, resized to twice the live elements when the table is more
// than half full or less than an eighth full. False, with the table unchanged, when allocation fails.
bool oht_expand(open_hash_table* table) {
  const std::size_t live = table->occupied - table->tombstones;
  std::size_t new_index = table->size_index;
  if (live * 2 > table->size || (table->size > 32 && live * 8 < table->size)) new_index = prime_index_for(live * 2);
  const std::size_t new_size = prime_table[new_index].prime;
  auto** new_slots = static_cast<void**>(table_allocate(table, new_size, sizeof(void*)));
  if (new_slots == nullptr) return false;

  void** const old_slots = table->slots;
  const std::size_t old_size = table->size;
  table->slots = new_slots;
  table->size = new_size;
  table->size_index = new_index;
  table->occupied = live;
  table->tombstones = 0;
  for (std::size_t i = 0; i < old_size; ++i) {
    if (holds_element(old_slots[i])) *find_empty_slot(table, table->hash(old_slots[i])) = old_slots[i];
  }
  table_free(table, old_slots);
  return true;
}

void release_elements(open_hash_table* table) {
  if (table->release == nullptr) return;
  for (std::size_t i = table->size; i-- > 0;) {
    if (holds_element(table->slots[i])) table->release(table->slots[i]);
  }
}

open_hash_table* finish_create(open_hash_table* table, std::size_t size_index) {
  table->size_index = size_index;
  table->size = prime_table[table->size_index].prime;
  table->slots = static_cast<void**>(table_allocate(table, table->size, sizeof(void*)));
  if (table->slots != nullptr) return table;
  table_free(table, table);
  return nullptr;
}

void visit_slots(open_hash_table* table, oht_visit_fn visit, void* arg) {
  for (std::size_t i = 0; i < table->size; ++i) {
    if (holds_element(table->slots[i]) && !visit(&table->slots[i], arg)) return;
  }
}

void put_tombstone(open_hash_table* table, void** slot) {
  if (table->release != nullptr) table->release(*slot);
  *slot = tombstone;
  ++table->tombstones;
}

}  // namespace

open_hash_table* oht_create(std::size_t initial_size, oht_hash_fn hash, oht_equal_fn equal, oht_release_fn release,
                            oht_alloc_fn allocate, oht_free_fn free_block) {
  // Looked up before anything is allocated, so that an impossible size ends the process cleanly.
  const std::size_t size_index = prime_index_for(initial_size);
  auto* table = static_cast<open_hash_table*>(allocate(1, sizeof(open_hash_table)));
  if (table == nullptr) return nullptr;
  *table = open_hash_table{};
  table->hash = hash;
  table->equal = equal;
  table->release = release;
  table->allocate = allocate;
  table->free_block = free_block;
  return finish_create(table, size_index);
}

open_hash_table* oht_create_with_arg(std::size_t initial_size, oht_hash_fn hash, oht_equal_fn equal,
                                     oht_release_fn release, void* arg, oht_alloc_arg_fn allocate,
                                     oht_free_arg_fn free_block) {
  const std::size_t size_index = prime_index_for(initial_size);
  auto* table = static_cast<open_hash_table*>(allocate(arg, 1, sizeof(open_hash_table)));
  if (table == nullptr) return nullptr;
  *table = open_hash_table{};
  table->hash = hash;
  table->equal = equal;
  table->release = release;
  table->alloc_arg = arg;
  table->allocate_with_arg = allocate;
  table->free_with_arg = free_block;
  return finish_create(table, size_index);
}

void* oht_find(open_hash_table* table, const void* element) {
  return oht_find_with_hash(table, element, table->hash(element));
}

void* oht_find_with_hash(open_hash_table* table, const void* element, std::uint32_t hash) {
  ++table->searches;
  probe at(table, hash);
  for (;;) {
    void* entry = table->slots[at.index];
    if (entry == nullptr) return nullptr;
    if (entry != tombstone && table->equal(entry, element)) return entry;
    ++table->collisions;
    at.next(table->size);
  }
}

void** oht_find_slot(open_hash_table* table, const void* element, bool insert) {
  return oht_find_slot_with_hash(table, element, table->hash(element), insert);
}

void** oht_find_slot_with_hash(open_hash_table* table, const void* element, std::uint32_t hash, bool insert) {
  // Tombstones count towards the load: they lengthen probe sequences just as elements do.
  if (insert && table->occupied * 4 >= table->size * 3 && !oht_expand(table)) return nullptr;
  ++table->searches;
  probe at(table, hash);
  void** first_tombstone = nullptr;
  for (;;) {
    void** slot = &table->slots[at.index];
    if (*slot == nullptr) break;
    if (*slot == tombstone) {
      if (first_tombstone == nullptr) first_tombstone = slot;
    } else if (table->equal(*slot, element)) {
      return slot;
    }
    ++table->collisions;
    at.next(table->size);
  }
  if (!insert) return nullptr;
  if (first_tombstone != nullptr) {
    *first_tombstone = nullptr;
    --table->tombstones;
    return first_tombstone;
  }
  ++table->occupied;
  return &table->slots[at.index];
}

void oht_remove(open_hash_table* table, const void* element) {
  void** slot = oht_find_slot(table, element, false);
  if (slot != nullptr) put_tombstone(table, slot);
}

void oht_clear_slot(open_hash_table* table, void** slot) {
  if (slot < table->slots || slot >= table->slots + table->size || !holds_element(*slot)) std::abort();
  put_tombstone(table, slot);
}

void oht_traverse(open_hash_table* table, oht_visit_fn visit, void* arg) {
  // A table that has lost most of its elements is shrunk before the walk. If that fails the old
  // slots are still valid, so the walk goes on with them.
  if ((table->occupied - table->tombstones) * 8 < table->size && table->size > 32) (void)oht_expand(table);
  visit_slots(table, visit, arg);
}

void oht_traverse_noresize(open_hash_table* table, oht_visit_fn visit, void* arg) { visit_slots(table, visit, arg); }

void oht_empty(open_hash_table* table) {
  release_elements(table);
  // A huge array that is emptied is given back rather than kept for elements that may not come.
  constexpr std::size_t largest_kept = 1024 * 128;
  void** fresh = nullptr;
  if (table->size > largest_kept) {
    const std::size_t index = prime_index_for(128);
    fresh = static_cast<void**>(table_allocate(table, prime_table[index].prime, sizeof(void*)));
    if (fresh != nullptr) {
      table_free(table, table->slots);
      table->slots = fresh;
      table->size = prime_table[index].prime;
      table->size_index = index;
    }
  }
  if (fresh == nullptr) std::memset(table->slots, 0, table->size * sizeof(void*));
  table->occupied = 0;
  table->tombstones = 0;
}

void oht_delete(open_hash_table* table) {
  release_elements(table);
  table_free(table, table->slots);
  table_free(table, table);
}

std::size_t oht_size(const open_hash_table* table) { return table->size; }

std::size_t oht_elements(const open_hash_table* table) { return table->occupied - table->tombstones; }

double oht_collisions(const open_hash_table* table) {
  if (table->searches == 0) return 0.0;
  return static_cast<double>(table->collisions) / static_cast<double>(table->searches);
}

std::uint32_t oht_hash_string(const char* text) {
  std::uint32_t hash = 0;
  for (; *text != '\0'; ++text) hash = hash * 67 + static_cast<unsigned char>(*text) - 113;
  return hash;
}

namespace {

// Bob Jenkins' lookup2 mixing step.
constexpr void mix(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
  a -= b; a -= c; a ^= (c >> 13);
  b -= c; b -= a; b ^= (a << 8);
  c -= a; c -= b; c ^= (b >> 13);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 16);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 3);
  b -= c; b -= a; b ^= (a << 10);
  c -= a; c -= b; c ^= (b >> 15);
}

}  // namespace

std::uint32_t oht_hash_pointer(const void* pointer) {
  // lookup2 of the pointer's bytes with initial value 0. Eight bytes fit in its final partial
  // block, so the hash is one mix of the two little-endian words and the length.
  static_assert(sizeof pointer == 8);
  unsigned char bytes[sizeof pointer];
  std::memcpy(bytes, &pointer, sizeof pointer);
  const auto word = [&bytes](int at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
  };
  std::uint32_t a = 0x9e3779b9 + word(0);
  std::uint32_t b = 0x9e3779b9 + word(4);
  std::uint32_t c = sizeof pointer;
  mix(a, b, c);
  return c;
}

bool oht_equal_pointer(const void* a, const void* b) { return a == b; }

std::uint32_t oht_prime(std::size_t index) { return prime_table[index].prime; }

std::uint32_t oht_prime_remainder(std::uint32_t value, std::size_t index) {
  return fast_remainder(value, prime_table[index].prime, prime_table[index].reciprocal);
}

std::uint32_t oht_prime_minus_2_remainder(std::uint32_t value, std::size_t index) {
  return fast_remainder(value, prime_table[index].prime - 2, prime_table[index].reciprocal_minus_2);
}

}  // namespace libmox
