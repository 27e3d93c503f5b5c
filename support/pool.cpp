// Object pool: many small allocations from large chunks, released all at once or down to a block.
#include "support/pool.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "support/spares.h"

namespace libmox {
namespace {

// The second word of a chunk holds, for a small chunk, its end and for a big one the pool's position
// when it was made, in both cases with tags in the low bits (positions are 8-byte aligned).
struct chunk_header {
  chunk_header* next;  // the older chunk
  std::uintptr_t word;
};
static_assert(sizeof(chunk_header) == 16, "blocks after the header must stay 8-byte aligned");

constexpr std::uintptr_t small_tag = 1;
constexpr std::uintptr_t mapped_tag = 2;  // mapped pages, not the heap
constexpr std::uintptr_t tags = small_tag | mapped_tag;

constexpr std::uint32_t small_chunk_size = POOL_FIRST_CHUNK_SIZE;
constexpr std::uint32_t small_chunk_space = small_chunk_size - sizeof(chunk_header);
static_assert(small_chunk_space == POOL_FIRST_CHUNK_ROOM);
// Each new small chunk is twice the last one up to this size, so a handle with a hundred thousand
// records makes a few dozen system allocations instead of thousands.
constexpr std::uint32_t largest_small_chunk = 2 * 1024 * 1024;
// Requests this large would waste too much of a small chunk, so each gets a chunk of its own.
constexpr std::uint64_t big_request = 512;
// Chunks that will be filled and are this large are mapped with their pages in place: one system
// call instead of a page fault per page, which is most of the cost of a file with very many sections.
constexpr std::uint64_t mapped_chunk_size = 256 * 1024;

char* chunk_data(chunk_header* chunk) { return reinterpret_cast<char*>(chunk + 1); }

std::uintptr_t address(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

bool is_small(const chunk_header* chunk) { return (chunk->word & small_tag) != 0; }

std::uintptr_t small_chunk_end(const chunk_header* chunk) { return chunk->word & ~tags; }

char* saved_position(const chunk_header* chunk) { return reinterpret_cast<char*>(chunk->word & ~tags); }

bool small_chunk_holds(chunk_header* chunk, const void* block) {
  return address(block) >= address(chunk_data(chunk)) && address(block) < small_chunk_end(chunk);
}

// Mapped chunk sizes are powers of two from 256 KiB up.
std::uint32_t next_small_size(std::uint32_t size) {
  const std::uint32_t doubled = size * 2;
  if (doubled < mapped_chunk_size) return doubled;
  return std::min(std::bit_ceil(doubled), largest_small_chunk);
}

// Zeroed pages. `populate`: all of them present at once, one system call instead of a page
// fault per page; a small chunk is instead made present a step at a time as it fills (see
// populate_further), so that the unused end of a pool's last chunk costs no memory. A mapped big
// chunk is preceded by one header's room holding the mapping's length, which its own header has
// no room for.
void* map_pages(std::uint64_t length, bool populate) {
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0);
  void* pages = mmap(nullptr, length, PROT_READ | PROT_WRITE, flags, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

// A chunk of `size` bytes, header included. A small chunk records its end, a big one `position`.
chunk_header* new_chunk(std::uint64_t size, chunk_header* next, bool small, char* position, bool mapped) {
  chunk_header* chunk = nullptr;
  if (mapped) {
    const std::uint64_t prefix = small ? 0 : sizeof(chunk_header);
    void* pages = map_pages(prefix + size, !small);
    if (pages == nullptr) return nullptr;
    if (!small) *static_cast<std::uint64_t*>(pages) = prefix + size;
    chunk = reinterpret_cast<chunk_header*>(static_cast<char*>(pages) + prefix);
  } else {
    chunk = static_cast<chunk_header*>(std::malloc(size));
    if (chunk == nullptr) return nullptr;
  }
  chunk->next = next;
  chunk->word = (small ? (address(chunk) + size) | small_tag : address(position)) | (mapped ? mapped_tag : 0);
  return chunk;
}

void release_chunk(chunk_header* chunk) {
  if ((chunk->word & mapped_tag) == 0) {
    std::free(chunk);
  } else if (is_small(chunk)) {
    munmap(chunk, small_chunk_end(chunk) - address(chunk));
  } else {
    char* pages = reinterpret_cast<char*>(chunk) - sizeof(chunk_header);
    munmap(pages, *reinterpret_cast<std::uint64_t*>(pages));
  }
}

// Frees the chunks from `first` up to, not including, `stop`.
void free_chunks(chunk_header* first, const chunk_header* stop) {
  while (first != stop) {
    chunk_header* next = first->next;
    release_chunk(first);
    first = next;
  }
}

}  // namespace

struct object_pool {
  char* position;
  std::uint32_t space_left;        // in the present part of the current small chunk
  chunk_header* chunks;            // most recent first
  std::uint32_t next_small_size;  // of the next small chunk
  char* present_end;               // end of the part of the current small chunk made present
  char* small_end;                 // end of the current small chunk
};

namespace {

constexpr std::uint32_t small_zeroed_run = 128;

// Pages of a mapped small chunk are made present this many bytes at a time.
constexpr std::uintptr_t populate_step = 256 * 1024;

// Makes the current small chunk present far enough for `rounded` more bytes, when it has room for
// them. A refusal of the system (an older kernel) leaves the pages to fault in one by one.
[[nodiscard]] bool populate_further(object_pool* pool, std::uint64_t rounded) {
  if (rounded > address(pool->small_end) - address(pool->position)) return false;
  const std::uintptr_t wanted = (address(pool->position) + rounded + populate_step - 1) & ~(populate_step - 1);
  char* end = std::min(pool->small_end, reinterpret_cast<char*>(wanted));
  (void)madvise(pool->present_end, static_cast<std::size_t>(end - pool->present_end), MADV_POPULATE_WRITE);
  pool->present_end = end;
  pool->space_left = static_cast<std::uint32_t>(end - pool->position);
  return true;
}

// `filled`: the caller will write every byte of the block, so mapping its pages in place costs
// nothing it would not cost anyway.
[[gnu::noinline, gnu::cold]] void* pool_alloc_slow(object_pool* pool, std::uint64_t rounded, bool filled) {
  // The rounded request plus its header must still be a 32-bit length.
  if (rounded + sizeof(chunk_header) > UINT32_MAX) return nullptr;
  if (rounded >= big_request) {
    const std::uint64_t size = sizeof(chunk_header) + rounded;
    chunk_header* chunk =
        new_chunk(size, pool->chunks, false, pool->position, filled && size >= mapped_chunk_size);
    if (chunk == nullptr) return nullptr;
    pool->chunks = chunk;
    return chunk_data(chunk);
  }
  if (populate_further(pool, rounded)) return pool_alloc(pool, static_cast<std::uint32_t>(rounded));
  // Small chunks are filled by the many records that follow.
  const std::uint32_t size = pool->next_small_size;
  const bool mapped = size >= mapped_chunk_size;
  chunk_header* chunk = new_chunk(size, pool->chunks, true, nullptr, mapped);
  if (chunk == nullptr) return nullptr;
  pool->next_small_size = next_small_size(size);
  pool->chunks = chunk;
  pool->position = chunk_data(chunk);
  pool->small_end = reinterpret_cast<char*>(small_chunk_end(chunk));
  pool->present_end = mapped ? reinterpret_cast<char*>(chunk) : pool->small_end;
  pool->space_left = static_cast<std::uint32_t>(pool->present_end - pool->position);
  if (mapped) (void)populate_further(pool, rounded);
  return pool_alloc(pool, static_cast<std::uint32_t>(rounded));
}

// Keeps `kept` as the head and continues allocating at `position`, inside small chunk `small`.
// The rest of that chunk counts as present: pages not yet made so fault in when first used.
void restart_at(object_pool* pool, chunk_header* kept, chunk_header* small, char* position) {
  pool->chunks = kept;
  pool->position = position;
  pool->small_end = reinterpret_cast<char*>(small_chunk_end(small));
  pool->present_end = pool->small_end;
  pool->space_left = static_cast<std::uint32_t>(small_chunk_end(small) - address(position));
}

// The block lies in small chunk `holder`. Everything newer than the last small chunk made after
// `holder` is newer than the block; between that one and `holder` only big chunks remain, and
// those made after the block saved a position beyond it.
void free_to_small_chunk(object_pool* pool, chunk_header* holder, chunk_header* last_small, char* block) {
  chunk_header* kept = last_small != nullptr ? last_small->next : pool->chunks;
  free_chunks(pool->chunks, kept);
  chunk_header* first_big = kept;
  while (kept != holder && address(saved_position(kept)) > address(block)) kept = kept->next;
  free_chunks(first_big, kept);
  restart_at(pool, kept, holder, block);
}

void free_to_big_chunk(object_pool* pool, chunk_header* big) {
  chunk_header* kept = big->next;
  char* position = saved_position(big);
  free_chunks(pool->chunks, kept);
  chunk_header* small = kept;
  while (!is_small(small)) small = small->next;
  restart_at(pool, kept, small, position);
}

// 64 bits so that the rounding cannot wrap.
std::uint64_t rounded_length(std::uint32_t length) {
  return (std::max<std::uint64_t>(length, 1) + 7) & ~std::uint64_t{7};
}

// A pool with every chunk it was given.
void free_pool(object_pool* pool) {
  free_chunks(pool->chunks, nullptr);
  std::free(pool);
}

struct pool_release {
  void operator()(object_pool* pool) const { free_pool(pool); }
};

// Pools come and go one after another (an archive member has a few: its handle's and its tables'),
// so a few emptied ones are kept with their first chunk for the next pool_create instead of going
// back to the allocator twice each time. Per thread, as pools are used by one thread at a time.
using spare_pools = thread_spares<object_pool, 8, pool_release>;

// Empties the pool down to the first chunk pool_create gave it and keeps it, when there is room
// for it and that chunk is the one it made.
bool keep_as_spare(object_pool* pool) {
  if (!spare_pools::has_room()) return false;
  chunk_header* first = pool->chunks;
  while (first->next != nullptr) first = first->next;
  if ((first->word & mapped_tag) != 0 || !is_small(first) ||
      small_chunk_end(first) - address(first) != small_chunk_size)
    return false;
  free_chunks(pool->chunks, first);
  char* end = chunk_data(first) + small_chunk_space;
  *pool = object_pool{chunk_data(first), small_chunk_space, first, small_chunk_size * 2, end, end};
  return spare_pools::keep(pool);
}

}  // namespace

object_pool* pool_create() {
  if (object_pool* spare = spare_pools::take()) return spare;
  auto* pool = static_cast<object_pool*>(std::malloc(sizeof(object_pool)));
  if (pool == nullptr) return nullptr;
  chunk_header* chunk = new_chunk(small_chunk_size, nullptr, true, nullptr, false);
  if (chunk == nullptr) {
    std::free(pool);
    return nullptr;
  }
  char* end = chunk_data(chunk) + small_chunk_space;
  *pool = object_pool{chunk_data(chunk), small_chunk_space, chunk, small_chunk_size * 2, end, end};
  return pool;
}

void* pool_alloc(object_pool* pool, std::uint32_t length) {
  const std::uint64_t rounded = rounded_length(length);
  if (rounded <= pool->space_left) [[likely]] {
    char* block = pool->position;
    pool->position += rounded;
    pool->space_left -= static_cast<std::uint32_t>(rounded);
    return block;
  }
  return pool_alloc_slow(pool, rounded, false);
}

void* pool_alloc_zeroed(object_pool* pool, std::uint32_t length) {
  const std::uint64_t rounded = rounded_length(length);
  // Small records (a section's format data with its symbol) are zeroed with a fixed-size store that
  // may run on into the free part of the chunk, which nothing owns yet: a few instructions
  // instead of a library call, for every section of a large file.
  if (rounded <= small_zeroed_run && pool->space_left >= small_zeroed_run) {
    char* block = pool->position;
    std::memset(block, 0, small_zeroed_run);
    pool->position += rounded;
    pool->space_left -= static_cast<std::uint32_t>(rounded);
    return block;
  }
  // A request this large gets mapped pages of its own, which are zero already.
  if (rounded + sizeof(chunk_header) >= mapped_chunk_size) return pool_alloc_slow(pool, rounded, true);
  void* block = pool_alloc(pool, length);
  if (block != nullptr) std::memset(block, 0, length);
  return block;
}

void pool_free_to(object_pool* pool, void* block) {
  chunk_header* last_small = nullptr;
  for (chunk_header* chunk = pool->chunks; chunk != nullptr; chunk = chunk->next) {
    if (is_small(chunk)) {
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
  if (pool == nullptr || keep_as_spare(pool)) return;
  free_pool(pool);
}

}  // namespace libmox
