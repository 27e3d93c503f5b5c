// Object pool: many small allocations from large chunks, released all at once or down to a block.
#include "support/pool.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace libmox {
namespace {

struct chunk_header {
  chunk_header* next;     // the older chunk
  char* saved_position;   // big chunks only: the pool's position when the chunk was made
};
static_assert(sizeof(chunk_header) == 16, "blocks after the header must stay 8-byte aligned");

constexpr std::uint32_t small_chunk_size = 4064;
constexpr std::uint32_t small_chunk_space = small_chunk_size - sizeof(chunk_header);
// Requests this large would waste too much of a small chunk, so each gets a chunk of its own.
constexpr std::uint64_t big_request = 512;

char* chunk_data(chunk_header* chunk) { return reinterpret_cast<char*>(chunk + 1); }

std::uintptr_t address(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

bool small_chunk_holds(chunk_header* chunk, const void* block) {
  return address(block) >= address(chunk_data(chunk)) && address(block) < address(chunk) + small_chunk_size;
}

chunk_header* new_chunk(std::size_t size, chunk_header* next, char* saved_position) {
  auto* chunk = static_cast<chunk_header*>(std::malloc(size));
  if (chunk == nullptr) return nullptr;
  chunk->next = next;
  chunk->saved_position = saved_position;
  return chunk;
}

// Frees the chunks from `first` up to, not including, `stop`.
void free_chunks(chunk_header* first, const chunk_header* stop) {
  while (first != stop) {
    chunk_header* next = first->next;
    std::free(first);
    first = next;
  }
}

}  // namespace

struct object_pool {
  char* position;
  std::uint32_t space_left;  // in the current small chunk
  chunk_header* chunks;      // most recent first
};

namespace {

[[gnu::noinline, gnu::cold]] void* pool_alloc_slow(object_pool* pool, std::uint64_t rounded) {
  // The rounded request plus its header must still be a 32-bit length.
  if (rounded + sizeof(chunk_header) > UINT32_MAX) return nullptr;
  if (rounded >= big_request) {
    chunk_header* chunk = new_chunk(sizeof(chunk_header) + rounded, pool->chunks, pool->position);
    if (chunk == nullptr) return nullptr;
    pool->chunks = chunk;
    return chunk_data(chunk);
  }
  chunk_header* chunk = new_chunk(small_chunk_size, pool->chunks, nullptr);
  if (chunk == nullptr) return nullptr;
  pool->chunks = chunk;
  pool->position = chunk_data(chunk) + rounded;
  pool->space_left = small_chunk_space - static_cast<std::uint32_t>(rounded);
  return chunk_data(chunk);
}

// Keeps `kept` as the head and continues allocating at `position`, inside small chunk `small`.
void restart_at(object_pool* pool, chunk_header* kept, chunk_header* small, char* position) {
  pool->chunks = kept;
  pool->position = position;
  pool->space_left = static_cast<std::uint32_t>(address(small) + small_chunk_size - address(position));
}

// The block lies in small chunk `holder`. Everything newer than the last small chunk made after
// `holder` is newer than the block; between that one and `holder` only big chunks remain, and
// those made after the block saved a position beyond it.
void free_to_small_chunk(object_pool* pool, chunk_header* holder, chunk_header* last_small, char* block) {
  chunk_header* kept = last_small != nullptr ? last_small->next : pool->chunks;
  free_chunks(pool->chunks, kept);
  chunk_header* first_big = kept;
  while (kept != holder && address(kept->saved_position) > address(block)) kept = kept->next;
  free_chunks(first_big, kept);
  restart_at(pool, kept, holder, block);
}

void free_to_big_chunk(object_pool* pool, chunk_header* big) {
  chunk_header* kept = big->next;
  char* position = big->saved_position;
  free_chunks(pool->chunks, kept);
  chunk_header* small = kept;
  while (small->saved_position != nullptr) small = small->next;
  restart_at(pool, kept, small, position);
}

}  // namespace

object_pool* pool_create() {
  auto* pool = static_cast<object_pool*>(std::malloc(sizeof(object_pool)));
  if (pool == nullptr) return nullptr;
  chunk_header* chunk = new_chunk(small_chunk_size, nullptr, nullptr);
  if (chunk == nullptr) {
    std::free(pool);
    return nullptr;
  }
  *pool = object_pool{chunk_data(chunk), small_chunk_space, chunk};
  return pool;
}

void* pool_alloc(object_pool* pool, std::uint32_t length) {
  // 64 bits so that the rounding cannot wrap on the fast path.
  const std::uint64_t rounded = (std::max<std::uint64_t>(length, 1) + 7) & ~std::uint64_t{7};
  if (rounded <= pool->space_left) [[likely]] {
    char* block = pool->position;
    pool->position += rounded;
    pool->space_left -= static_cast<std::uint32_t>(rounded);
    return block;
  }
  return pool_alloc_slow(pool, rounded);
}

void pool_free_to(object_pool* pool, void* block) {
  chunk_header* last_small = nullptr;
  for (chunk_header* chunk = pool->chunks; chunk != nullptr; chunk = chunk->next) {
    if (chunk->saved_position == nullptr) {
      if (small_chunk_holds(chunk, block)) {
        free_to_small_chunk(pool, chunk, last_small, static_cast<char*>(block));
        return;
      }
      last_small = chunk;
    } else if (block == chunk_data(chunk)) {
      free_to_big_chunk(pool, chunk);
      return;
    }
  }
  std::abort();  // not a block of this pool: its caller's bookkeeping is broken
}

void pool_free(object_pool* pool) {
  if (pool == nullptr) return;
  free_chunks(pool->chunks, nullptr);
  std::free(pool);
}

}  // namespace libmox
