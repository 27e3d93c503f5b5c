// Tests of the object pool.
#include "support/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace libmox {
namespace {

struct pool_deleter {
  void operator()(object_pool* pool) const { pool_free(pool); }
};
using pool_ptr = std::unique_ptr<object_pool, pool_deleter>;

pool_ptr make_pool() {
  pool_ptr pool(pool_create());
  EXPECT_NE(pool, nullptr);
  return pool;
}

char* take(object_pool* pool, std::uint32_t length) {
  auto* block = static_cast<char*>(pool_alloc(pool, length));
  EXPECT_NE(block, nullptr);
  if (block != nullptr) std::memset(block, 0xa5, length);  // the sanitizer checks the block is this long
  return block;
}

constexpr std::uint32_t chunk_room = POOL_FIRST_CHUNK_ROOM;

TEST(Pool, LengthsRoundUpToEightBytes) {
  const struct {
    std::uint32_t length;
    std::ptrdiff_t taken;
  } cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {17, 24}, {511, 512}};
  auto pool = make_pool();
  for (const auto& c : cases) {
    char* block = take(pool.get(), c.length);
    char* after = take(pool.get(), 8);
    EXPECT_EQ(after - block, c.taken) << c.length;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 8, 0U);
  }
}

TEST(Pool, RequestsThatDoNotFit) {
  const struct {
    const char* name;
    std::uint32_t length;
    bool new_small_chunk;  // otherwise a big chunk that leaves the current chunk alone
  } cases[] = {
      {"100 bytes start a small chunk", 100, true},
      {"504 bytes start a small chunk", 504, true},
      {"505 bytes round to 512: a big chunk", 505, false},
      {"600 bytes get a big chunk", 600, false},
      {"a big chunk may exceed a small one", 10000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = make_pool();
    char* filler = take(pool.get(), chunk_room - 48);
    char* request = take(pool.get(), c.length);
    char* next = take(pool.get(), 8);
    EXPECT_NE(request, filler + chunk_room - 48);
    if (c.new_small_chunk) {
      EXPECT_EQ(next, request + ((c.length + 7) & ~7U));
    } else {
      EXPECT_EQ(next, filler + chunk_room - 48);  // the old chunk's 48 bytes are still there
    }
  }
}

TEST(Pool, LargeRequestThatFitsStaysInChunk) {
  auto pool = make_pool();
  char* first = take(pool.get(), 8);
  char* large = take(pool.get(), 600);
  EXPECT_EQ(large, first + 8);
  EXPECT_EQ(take(pool.get(), chunk_room - 608), first + 608);  // fills the chunk exactly
}

TEST(Pool, LengthsThatOverflowAreRefused) {
  auto pool = make_pool();
  for (const std::uint32_t length : {0xffffffffU, 0xfffffff9U, 0xfffffff0U}) {
    EXPECT_EQ(pool_alloc(pool.get(), length), nullptr) << length;
  }
  char* block = take(pool.get(), 8);  // the pool is still usable
  EXPECT_NE(block, nullptr);
}

TEST(Pool, FreeToFirstBlockLeavesOneEmptyChunk) {
  auto pool = make_pool();
  char* first = take(pool.get(), 16);
  for (int i = 0; i < 50; ++i) (void)take(pool.get(), i % 5 == 0 ? 3000 : 500);
  pool_free_to(pool.get(), first);
  // The whole chunk is free again, and only that chunk is left.
  EXPECT_EQ(take(pool.get(), chunk_room), first);
  EXPECT_NE(take(pool.get(), 8), first + chunk_room);
}

// Pools released after growing, and the pools made after them (which may be the same ones,
// emptied), behave as new: a whole first chunk of room, zeroed blocks on request, nothing shared.
TEST(Pool, PoolsMadeAfterOthersAreReleasedStartEmpty) {
  std::vector<pool_ptr> grown;
  for (int p = 0; p < 12; ++p) {
    grown.push_back(make_pool());
    for (int i = 0; i < 40; ++i) (void)take(grown.back().get(), i % 4 == 0 ? 2000 : 300);
  }
  grown.clear();
  std::vector<pool_ptr> fresh;
  std::vector<char*> firsts;
  for (int p = 0; p < 12; ++p) {
    fresh.push_back(make_pool());
    auto* block = static_cast<unsigned char*>(pool_alloc_zeroed(fresh.back().get(), chunk_room));
    ASSERT_NE(block, nullptr);
    for (std::uint32_t k = 0; k < chunk_room; ++k) ASSERT_EQ(block[k], 0) << p << " " << k;
    firsts.push_back(reinterpret_cast<char*>(block));
    // The first chunk is full, so the next block comes from a new one.
    EXPECT_NE(take(fresh.back().get(), 8), firsts.back() + chunk_room) << p;
  }
  std::sort(firsts.begin(), firsts.end());
  EXPECT_EQ(std::adjacent_find(firsts.begin(), firsts.end()), firsts.end());
}

TEST(Pool, FreeToBigChunkRestoresSavedPosition) {
  auto pool = make_pool();
  (void)take(pool.get(), chunk_room - 200);
  char* before_big = take(pool.get(), 8);
  char* big = take(pool.get(), 1000);
  char* after_big = take(pool.get(), 16);
  ASSERT_EQ(after_big, before_big + 8);
  (void)take(pool.get(), 400);   // a new small chunk, newer than the big one
  (void)take(pool.get(), 5000);  // and a big chunk on top
  pool_free_to(pool.get(), big);
  EXPECT_EQ(take(pool.get(), 16), after_big);
  EXPECT_EQ(take(pool.get(), 200 - 8 - 16), after_big + 16);  // up to the end of that chunk
}

TEST(Pool, FreeToSmallBlockKeepsOlderBigChunks) {
  auto pool = make_pool();
  (void)take(pool.get(), chunk_room - 400);
  char* m = take(pool.get(), 8);
  char* older_big = take(pool.get(), 600);  // saved position m + 8
  char* n = take(pool.get(), 8);            // at m + 8
  char* newer_big = take(pool.get(), 700);  // saved position n + 8: made after n
  (void)take(pool.get(), 16);
  ASSERT_EQ(n, m + 8);

  pool_free_to(pool.get(), n);
  EXPECT_EQ(take(pool.get(), 8), n);
  std::memset(older_big, 1, 600);  // still owned by the pool
  // The newer big chunk is gone from the pool: releasing to it is a caller error.
  EXPECT_EXIT(pool_free_to(pool.get(), newer_big), testing::KilledBySignal(SIGABRT), "");
  pool_free_to(pool.get(), older_big);
  EXPECT_EQ(take(pool.get(), 8), n);
}

TEST(Pool, FreeToBlockOfNewerSmallChunk) {
  auto pool = make_pool();
  (void)take(pool.get(), chunk_room - 40);
  (void)take(pool.get(), 100);  // starts the second chunk
  char* x = take(pool.get(), 24);
  (void)take(pool.get(), 3000);
  (void)take(pool.get(), 3000);
  pool_free_to(pool.get(), x);
  EXPECT_EQ(take(pool.get(), 8), x);
  EXPECT_EQ(take(pool.get(), chunk_room - 104 - 8), x + 8);  // the rest of that chunk
}

TEST(Pool, UnknownBlockAborts) {
  auto pool = make_pool();
  (void)take(pool.get(), 8);
  char* big_inside = take(pool.get(), 5000) + 8;  // inside a big chunk but not its block
  int outside = 0;
  EXPECT_EXIT(pool_free_to(pool.get(), &outside), testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(pool_free_to(pool.get(), big_inside), testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(pool_free_to(pool.get(), nullptr), testing::KilledBySignal(SIGABRT), "");
}

TEST(Pool, BlocksNeverOverlap) {
  auto pool = make_pool();
  std::mt19937 random(12345);
  struct record {
    unsigned char* block;
    std::uint32_t length;
    unsigned char mark;
  };
  std::vector<record> records;
  for (int i = 0; i < 5000; ++i) {
    const std::uint32_t length = random() % 8 == 0 ? random() % 3000 : random() % 200;
    auto* block = static_cast<unsigned char*>(pool_alloc(pool.get(), length));
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % 8, 0U);
    const auto mark = static_cast<unsigned char>(i);
    std::memset(block, mark, length);
    records.push_back({block, length, mark});
  }
  for (const record& r : records) {
    for (std::uint32_t i = 0; i < r.length; ++i) ASSERT_EQ(r.block[i], r.mark);
  }
  // Releasing to the middle and allocating again must reuse, not corrupt, the older blocks.
  pool_free_to(pool.get(), records[2500].block);
  for (int i = 0; i < 2500; ++i) std::memset(pool_alloc(pool.get(), 100), 0, 100);
  for (std::size_t k = 0; k < 2500; ++k) {
    for (std::uint32_t i = 0; i < records[k].length; ++i) ASSERT_EQ(records[k].block[i], records[k].mark);
  }
}

TEST(Pool, SmallZeroedRecordsAreClearWhereverTheyFall) {
  // Each row: bytes taken (and dirtied) before, zeroed length. Near the end of the chunk the
  // record is cleared without running on past its own length.
  struct zeroed_case {
    std::uint32_t before;
    std::uint32_t length;
  };
  constexpr zeroed_case cases[] = {
      {0, 1}, {8, 48}, {64, 64}, {chunk_room - 72, 64}, {chunk_room - 64, 64}, {chunk_room - 40, 40}, {chunk_room - 8, 8},
  };
  for (const zeroed_case& c : cases) {
    auto pool = make_pool();
    char* first = c.before == 0 ? nullptr : take(pool.get(), c.before);
    // Dirty the room behind, then give it back, so a record that is not cleared shows.
    char* dirty = take(pool.get(), chunk_room - c.before);
    pool_free_to(pool.get(), dirty);
    auto* block = static_cast<unsigned char*>(pool_alloc_zeroed(pool.get(), c.length));
    ASSERT_EQ(reinterpret_cast<char*>(block), dirty) << c.before;
    for (std::uint32_t k = 0; k < c.length; ++k) ASSERT_EQ(block[k], 0) << c.before << " " << k;
    if (first != nullptr) EXPECT_EQ(static_cast<unsigned char>(first[c.before - 1]), 0xa5) << c.before;
  }
}

TEST(Pool, ManyRecordsGrowTheChunksAndStayIntact) {
  auto pool = make_pool();
  // Enough small records to pass through every chunk size, the largest ones mapped.
  std::vector<unsigned char*> records;
  for (int i = 0; i < 60000; ++i) {
    auto* block = reinterpret_cast<unsigned char*>(take(pool.get(), 96));
    ASSERT_NE(block, nullptr);
    std::memset(block, i & 0xff, 96);
    records.push_back(block);
  }
  // A zeroed request big enough for mapped pages of its own, and a small zeroed one after it.
  auto* table = static_cast<unsigned char*>(pool_alloc_zeroed(pool.get(), 1 << 20));
  ASSERT_NE(table, nullptr);
  for (std::size_t k = 0; k < (1 << 20); k += 4093) ASSERT_EQ(table[k], 0) << k;
  std::memset(table, 0xee, 1 << 20);
  auto* small = static_cast<unsigned char*>(pool_alloc_zeroed(pool.get(), 40));
  ASSERT_NE(small, nullptr);
  for (int k = 0; k < 40; ++k) ASSERT_EQ(small[k], 0);

  // Releasing to the mapped table keeps every record; releasing to a record in a late chunk
  // keeps the ones before it and lets the pool carry on from there.
  pool_free_to(pool.get(), table);
  pool_free_to(pool.get(), records[50000]);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(take(pool.get(), 96)), records[50000]);
  for (int i = 0; i < 50000; i += 7) ASSERT_EQ(records[i][95], i & 0xff) << i;
  auto* again = static_cast<unsigned char*>(pool_alloc_zeroed(pool.get(), 1 << 20));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again[12345], 0);
}

}  // namespace
}  // namespace libmox
