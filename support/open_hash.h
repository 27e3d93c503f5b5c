// Open-addressing hash table of caller-owned element pointers, sized by primes, with double hashing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace libmox {

struct open_hash_table;

using oht_hash_fn = std::uint32_t (*)(const void* element);
using oht_equal_fn = bool (*)(const void* stored, const void* probe);
using oht_release_fn = void (*)(void* element);
using oht_alloc_fn = void* (*)(std::size_t count, std::size_t size);  // must return zeroed memory
using oht_free_fn = void (*)(void* block);
using oht_alloc_arg_fn = void* (*)(void* arg, std::size_t count, std::size_t size);
using oht_free_arg_fn = void (*)(void* arg, void* block);
using oht_visit_fn = bool (*)(void** slot, void* arg);

/// Null when an allocation fails. `release` and `free_block` may be null.
[[nodiscard]] open_hash_table* oht_create(std::size_t initial_size, oht_hash_fn hash, oht_equal_fn equal,
                                          oht_release_fn release, oht_alloc_fn allocate, oht_free_fn free_block);
[[nodiscard]] open_hash_table* oht_create_with_arg(std::size_t initial_size, oht_hash_fn hash, oht_equal_fn equal,
                                                   oht_release_fn release, void* arg, oht_alloc_arg_fn allocate,
                                                   oht_free_arg_fn free_block);

[[nodiscard]] void* oht_find(open_hash_table* table, const void* element);
[[nodiscard]] void* oht_find_with_hash(open_hash_table* table, const void* element, std::uint32_t hash);
/// Null when not found without insert, or when growing fails.
[[nodiscard]] void** oht_find_slot(open_hash_table* table, const void* element, bool insert);
[[nodiscard]] void** oht_find_slot_with_hash(open_hash_table* table, const void* element, std::uint32_t hash,
                                             bool insert);
void oht_remove(open_hash_table* table, const void* element);
void oht_clear_slot(open_hash_table* table, void** slot);
void oht_traverse(open_hash_table* table, oht_visit_fn visit, void* arg);
void oht_traverse_noresize(open_hash_table* table, oht_visit_fn visit, void* arg);
void oht_empty(open_hash_table* table);
void oht_delete(open_hash_table* table);

[[nodiscard]] std::size_t oht_size(const open_hash_table* table);
[[nodiscard]] std::size_t oht_elements(const open_hash_table* table);
[[nodiscard]] double oht_collisions(const open_hash_table* table);

[[nodiscard]] std::uint32_t oht_hash_string(const char* text);
[[nodiscard]] std::uint32_t oht_hash_pointer(const void* pointer);
[[nodiscard]] bool oht_equal_pointer(const void* a, const void* b);

/// Slot counts are taken from a table of primes, and probing computes remainders by a prime and by
/// the prime minus 2 without dividing. Exposed so that tests can check those remainders against `%`.
inline constexpr std::size_t OHT_PRIME_COUNT = 30;
[[nodiscard]] std::uint32_t oht_prime(std::size_t index);
[[nodiscard]] std::uint32_t oht_prime_remainder(std::uint32_t value, std::size_t index);
[[nodiscard]] std::uint32_t oht_prime_minus_2_remainder(std::uint32_t value, std::size_t index);

}  // namespace libmox
