// Object pool: many small allocations from large chunks, released all at once or down to a block.
#pragma once

#include <cstdint>

namespace libmox {

struct object_pool;

/// The bytes of a pool's first chunk, its two-word header included, and the room it has for blocks.
inline constexpr std::uint32_t POOL_FIRST_CHUNK_SIZE = 4064;
inline constexpr std::uint32_t POOL_FIRST_CHUNK_ROOM = POOL_FIRST_CHUNK_SIZE - 16;

/// A new pool with one empty small chunk, or null when memory runs out.
[[nodiscard]] object_pool* pool_create();

/// A block aligned to 8 bytes, or null when memory runs out. A length of 0 takes 8 bytes.
[[nodiscard]] void* pool_alloc(object_pool* pool, std::uint32_t length);

/// As pool_alloc, with the block zeroed.
[[nodiscard]] void* pool_alloc_zeroed(object_pool* pool, std::uint32_t length);

/// Releases `block` and everything allocated after it. A block the pool never handed out aborts.
void pool_free_to(object_pool* pool, void* block);

/// Releases every chunk and the pool itself.
void pool_free(object_pool* pool);

}  // namespace libmox
