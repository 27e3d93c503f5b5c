// Tests of the open-addressing hash table.
#include "support/open_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace libmox {
namespace {

// Elements are 32-bit keys whose hash is the key itself, so tests can place them at chosen slots.
std::uint32_t key_hash(const void* element) { return *static_cast<const std::uint32_t*>(element); }

// Compares the pointed-to values, not the pointers, so two separate keys holding the same number
// count as equal.
bool key_equal(const void* stored, const void* probe) {
  return *static_cast<const std::uint32_t*>(stored) == *static_cast<const std::uint32_t*>(probe);
}

// Shared by every test, so a test that counts releases sets it to 0 right before the calls it
// checks.
int released = 0;
void count_release(void*) { ++released; }

// An allocator that counts what it hands out and can be told to fail.
struct test_allocator {
  int live_blocks = 0;
  // The count drops only on a successful call, so with 1 the first allocation succeeds and every
  // later one fails until the field is reset.
  int failures_left_to_skip = -1;  // -1: never fail; otherwise the number of calls that still succeed
  // Any request for more elements than this is refused; the default refuses nothing.
  std::size_t largest_count = SIZE_MAX;
};

// The failure checks come before any counting, so `live_blocks` grows only for blocks really
// handed out, and a test can check that a failed operation returned everything.
void* allocate_with(void* arg, std::size_t count, std::size_t size) {
  auto* allocator = static_cast<test_allocator*>(arg);
  if (allocator->failures_left_to_skip == 0 || count > allocator->largest_count) return nullptr;
  if (allocator->failures_left_to_skip > 0) --allocator->failures_left_to_skip;
  ++allocator->live_blocks;
  return std::calloc(count, size);
}

// Paired with `allocate_with`, so `live_blocks` is back at 0 once every block it handed out has
// been freed.
void free_with(void* arg, void* block) {
  --static_cast<test_allocator*>(arg)->live_blocks;
  std::free(block);
}

// Lets `unique_ptr` call `oht_delete`, so each table is deleted, and its release callback run,
// when the pointer is reset or leaves scope.
struct table_deleter {
  void operator()(open_hash_table* table) const { oht_delete(table); }
};
using table_ptr = std::unique_ptr<open_hash_table, table_deleter>;

// Uses `calloc` because the table requires zeroed memory; `EXPECT` rather than `ASSERT`, since
// `ASSERT` cannot be used in a function that returns a value.
table_ptr make_table(std::size_t initial_size, oht_release_fn release = nullptr) {
  table_ptr table(oht_create(initial_size, key_hash, key_equal, release, std::calloc, std::free));
  EXPECT_NE(table, nullptr);
  return table;
}

// `oht_find_slot` only finds or reserves the slot; storing the pointer is the caller's job. A
// failed `ASSERT` here returns from this helper only, not from the test.
void insert(open_hash_table* table, void* key) {
  void** slot = oht_find_slot(table, key, true);
  ASSERT_NE(slot, nullptr);
  *slot = key;
}

// ---------------------------------------------------------------------------------------------

bool is_prime(std::uint64_t n) {
  // Trial division; `d * d` is 64-bit, so it cannot overflow for candidates near 2^32.
  if (n < 2) return false;
  for (std::uint64_t d = 2; d * d <= n; ++d) {
    if (n % d == 0) return false;
  }
  return true;
}

// Index 0 must give 7, the largest prime below 8, and index 29 the largest prime below 2^32. The
// inner loop checks every number between the prime and the power of two.
TEST(OpenHashPrimes, EachIsLargestPrimeBelowPowerOfTwo) {
  for (std::size_t i = 0; i < OHT_PRIME_COUNT; ++i) {
    const std::uint64_t p = oht_prime(i);
    const std::uint64_t power = std::uint64_t{1} << (i + 3);
    EXPECT_TRUE(is_prime(p)) << p;
    EXPECT_LT(p, power);
    for (std::uint64_t n = p + 1; n < power; ++n) EXPECT_FALSE(is_prime(n)) << n << " is a larger prime";
  }
}

TEST(OpenHashPrimes, RemaindersEqualDivision) {
  // Edge values around 2^31 and 2^32, where a remainder computed without division is most likely
  // to be off.
  std::vector<std::uint32_t> values = {0, 1, 2, 3, 0x7fffffff, 0x80000000, 0x80000001, UINT32_MAX - 1, UINT32_MAX};
  // A fixed seed makes any failure reproducible.
  std::mt19937 random(2024);
  for (int i = 0; i < 20000; ++i) values.push_back(static_cast<std::uint32_t>(random()));
  for (std::uint32_t bits = 0; bits < 32; ++bits) values.push_back(std::uint32_t{1} << bits);
  for (std::size_t i = 0; i < OHT_PRIME_COUNT; ++i) {
    const std::uint32_t p = oht_prime(i);
    // A fresh copy for each prime, so the samples near one prime's multiples do not pile up over
    // all 30 primes.
    std::vector<std::uint32_t> near_prime = values;
    for (const std::uint32_t d : {p, p - 2}) {
      // Multiples of the divisor and their neighbours are where a rounding error would show.
      const std::uint64_t stride = std::max<std::uint64_t>(d, UINT32_MAX / 997);
      for (std::uint64_t multiple = 0; multiple <= UINT32_MAX; multiple += stride) {
        // Rounds down to a multiple of `d`; the next loop then adds that multiple and its
        // neighbours, starting at 0 rather than wrapping below it.
        const std::uint64_t base = multiple - multiple % d;
        for (std::uint64_t v = base == 0 ? 0 : base - 1; v <= base + 1 && v <= UINT32_MAX; ++v) {
          near_prime.push_back(static_cast<std::uint32_t>(v));
        }
      }
      // The largest multiple of `d` that fits in 32 bits.
      const std::uint64_t last = UINT32_MAX - UINT32_MAX % d;
      near_prime.insert(near_prime.end(),
                        {static_cast<std::uint32_t>(last), static_cast<std::uint32_t>(last - 1), d - 1, d, d + 1});
    }
    for (const std::uint32_t v : near_prime) {
      // `ASSERT` stops at the first mismatch instead of reporting thousands.
      ASSERT_EQ(oht_prime_remainder(v, i), v % p) << v << " mod " << p;
      ASSERT_EQ(oht_prime_minus_2_remainder(v, i), v % (p - 2)) << v << " mod " << p - 2;
    }
  }
}

// Each request maps to the smallest listed prime at or above it: 8 exceeds 7, so it gets 13, the
// largest prime below 16, and 131072 = 2^17 gets 262139, the largest below 2^18.
TEST(OpenHash, InitialSizeIsSmallestPrimeNotBelow) {
  const struct {
    std::size_t requested;
    std::size_t size;
  } cases[] = {{0, 7}, {7, 7}, {8, 13}, {16, 31}, {31, 31}, {32, 61}, {1000, 1021}, {131072, 262139}};
  for (const auto& c : cases) EXPECT_EQ(oht_size(make_table(c.requested).get()), c.size) << c.requested;
}

// 4294967292 is above the last listed prime, so creation aborts; `EXPECT_EXIT` runs the call in a
// child process.
TEST(OpenHash, SizeBeyondLargestPrimeAborts) {
  EXPECT_EXIT((void)oht_create(4294967292UL, key_hash, key_equal, nullptr, std::calloc, std::free),
              testing::KilledBySignal(SIGABRT), "^Cannot find prime bigger than 4294967292\n$");
}

// Requesting exactly the last prime does not abort; the allocator refuses only requests for more
// than 2^20 elements, which the slot array's count exceeds.
TEST(OpenHash, LargestPrimeIsAcceptedButItsArrayMayFail) {
  test_allocator allocator;
  allocator.largest_count = 1 << 20;
  EXPECT_EQ(oht_create_with_arg(4294967291UL, key_hash, key_equal, nullptr, &allocator, allocate_with, free_with),
            nullptr);
  EXPECT_EQ(allocator.live_blocks, 0);  // the record went back too
}

// With 0 the first allocation fails; with 1 the first succeeds and the second fails. Both paths
// must return null and leave no block behind.
TEST(OpenHash, CreationFailures) {
  for (const int successes : {0, 1}) {
    test_allocator allocator;
    allocator.failures_left_to_skip = successes;
    EXPECT_EQ(oht_create_with_arg(16, key_hash, key_equal, nullptr, &allocator, allocate_with, free_with), nullptr);
    EXPECT_EQ(allocator.live_blocks, 0) << successes;
  }
}

TEST(OpenHash, GrowsAtThreeQuartersFull) {
  std::vector<std::uint32_t> keys(25);
  for (std::uint32_t i = 0; i < keys.size(); ++i) keys[i] = i * 1000 + 17;
  auto table = make_table(16);
  for (std::size_t i = 0; i < 24; ++i) insert(table.get(), &keys[i]);
  EXPECT_EQ(oht_size(table.get()), 31U);  // 23 x 4 was still below 31 x 3
  insert(table.get(), &keys[24]);
  EXPECT_EQ(oht_size(table.get()), 61U);  // 24 x 4 reached it: twice the 24 elements, rounded to a prime
  EXPECT_EQ(oht_elements(table.get()), 25U);
  // After growing to 61 slots, every key is still found, so the move kept every pointer.
  for (auto& key : keys) EXPECT_EQ(oht_find(table.get(), &key), &key);
}

TEST(OpenHash, ReinsertionReusesTombstone) {
  std::vector<std::uint32_t> keys(25);
  for (std::uint32_t i = 0; i < keys.size(); ++i) keys[i] = i * 7919;
  auto table = make_table(16);
  for (std::size_t i = 0; i < 23; ++i) insert(table.get(), &keys[i]);
  void** slot = oht_find_slot(table.get(), &keys[5], false);
  ASSERT_NE(slot, nullptr);
  // Each round must hand back the same slot that the key left, so the tombstone is reused rather
  // than a fresh slot being taken.
  for (int round = 0; round < 10; ++round) {
    oht_remove(table.get(), &keys[5]);
    EXPECT_EQ(oht_find(table.get(), &keys[5]), nullptr);
    EXPECT_EQ(oht_elements(table.get()), 22U);
    EXPECT_EQ(oht_find_slot(table.get(), &keys[5], true), slot);
    *slot = &keys[5];
  }
  // Had the reinsertions counted as new slots, the 24th element would already grow the table.
  insert(table.get(), &keys[23]);
  EXPECT_EQ(oht_size(table.get()), 31U);
  insert(table.get(), &keys[24]);
  EXPECT_EQ(oht_size(table.get()), 61U);
}

TEST(OpenHash, ProbingSkipsTombstonesAndCountsCollisions) {
  // In 31 slots these all start at slot 3 and step by 4 (they agree modulo 31 and modulo 29).
  std::uint32_t keys[] = {3, 3 + 899, 3 + 2 * 899, 3 + 3 * 899};
  auto table = make_table(16);
  EXPECT_EQ(oht_collisions(table.get()), 0.0);
  insert(table.get(), &keys[0]);  // 1 search, no collision
  insert(table.get(), &keys[1]);  // 1 search, 1 collision
  insert(table.get(), &keys[2]);  // 1 search, 2 collisions
  // The collision figure is the collisions counted divided by the searches counted: 0 + 1 + 2 over
  // 3 here.
  EXPECT_DOUBLE_EQ(oht_collisions(table.get()), 3.0 / 3.0);

  oht_remove(table.get(), &keys[1]);             // 1 search, 1 collision
  EXPECT_EQ(oht_find(table.get(), &keys[2]), &keys[2]);  // 1 search, 2 collisions: past the tombstone
  // The search passes slot 3 (`keys[0]`), slot 7 (the tombstone) and slot 11 (`keys[2]`), then
  // stops at the empty slot 15: 3 collisions.
  EXPECT_EQ(oht_find(table.get(), &keys[1]), nullptr);   // 1 search, 3 collisions
  EXPECT_DOUBLE_EQ(oht_collisions(table.get()), 9.0 / 6.0);

  // A new key on the same path takes the first tombstone it passed.
  void** tombstone_slot = oht_find_slot(table.get(), &keys[3], true);
  *tombstone_slot = &keys[3];
  // `keys[3]` sits at slot 7, where `keys[1]` was, and `keys[2]` beyond it is still reachable.
  EXPECT_EQ(oht_find_slot(table.get(), &keys[3], false), tombstone_slot);
  EXPECT_EQ(oht_find(table.get(), &keys[2]), &keys[2]);
}

TEST(OpenHash, ProbesStartAtHashModSizeAndStepByHashModSizeLessTwo) {
  // Inserted in this order into 31 slots: the first slot is hash mod 31, the step 1 + hash mod 29.
  const struct {
    std::uint32_t hash;
    std::ptrdiff_t slot;
  } cases[] = {
      {0, 0},
      {3, 3},
      {9, 9},
      {34, 15},          // 3 and 9 are taken, step 6
      {65, 11},          // 3 is taken, step 8
      {30, 30},
      {61, 7},           // 30 and 3 are taken: the index wraps, step 4
      {UINT32_MAX, 19},  // 3 is taken, step 16
  };
  std::vector<std::uint32_t> keys;
  for (const auto& c : cases) keys.push_back(c.hash);
  auto table = make_table(16);
  // The first key has hash 0 and lands at index 0, so `slot - first` is each slot's absolute
  // index.
  void** first = nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    void** slot = oht_find_slot(table.get(), &keys[i], true);
    ASSERT_NE(slot, nullptr);
    *slot = &keys[i];
    if (first == nullptr) first = slot;
    // For example, UINT32_MAX is 3 modulo 31 and 15 modulo 29, so from the taken slot 3 it steps
    // 16 to slot 19.
    EXPECT_EQ(slot - first, cases[i].slot) << cases[i].hash;
  }
}

TEST(OpenHash, FindWithHashUsesGivenHash) {
  std::uint32_t key = 5;
  auto table = make_table(16);
  // Slot from the given hash: 77 mod 31 is 15, while the key's own hash 5 would point at the empty
  // slot 5.
  void** slot = oht_find_slot_with_hash(table.get(), &key, 77, true);
  *slot = &key;
  EXPECT_EQ(oht_find_with_hash(table.get(), &key, 77), &key);
  EXPECT_EQ(oht_find_slot_with_hash(table.get(), &key, 77, false), slot);
  EXPECT_EQ(oht_find(table.get(), &key), nullptr);  // its own hash leads elsewhere
}

// Records each visited key and returns true so the walk goes on.
bool collect(void** slot, void* arg) {
  static_cast<std::vector<std::uint32_t>*>(arg)->push_back(*static_cast<std::uint32_t*>(*slot));
  return true;
}

// Counts the visit and returns false, which must end the walk after one element.
bool stop_at_once(void**, void* arg) {
  ++*static_cast<int*>(arg);
  return false;
}

TEST(OpenHash, TraversalShrinksSparseTable) {
  std::vector<std::uint32_t> keys(100);
  for (std::uint32_t i = 0; i < keys.size(); ++i) keys[i] = i * 104729 + 1;
  const struct {
    bool resize;
    std::size_t size_after;
  } cases[] = {{false, 1021}, {true, 251}};
  for (const auto& c : cases) {
    auto table = make_table(1000);
    for (auto& key : keys) insert(table.get(), &key);
    ASSERT_EQ(oht_size(table.get()), 1021U);
    std::vector<std::uint32_t> seen;
    if (c.resize) {
      oht_traverse(table.get(), collect, &seen);
    } else {
      oht_traverse_noresize(table.get(), collect, &seen);
    }
    EXPECT_EQ(oht_size(table.get()), c.size_after);
    EXPECT_EQ(std::set<std::uint32_t>(seen.begin(), seen.end()).size(), 100U);
    // With the set check this proves each element is visited exactly once, even when the table
    // shrinks.
    EXPECT_EQ(seen.size(), 100U);
    for (auto& key : keys) EXPECT_EQ(oht_find(table.get(), &key), &key);
  }
}

TEST(OpenHash, TraversalStopsWhenVisitorSaysSo) {
  std::uint32_t keys[] = {1, 2, 3};
  auto table = make_table(7);
  for (auto& key : keys) insert(table.get(), &key);
  int visits = 0;
  oht_traverse(table.get(), stop_at_once, &visits);
  EXPECT_EQ(visits, 1);
}

TEST(OpenHash, ReleaseRunsWhenElementsLeave) {
  std::vector<std::uint32_t> keys(10);
  for (std::uint32_t i = 0; i < keys.size(); ++i) keys[i] = i;
  auto table = make_table(16, count_release);
  for (auto& key : keys) insert(table.get(), &key);
  released = 0;
  oht_remove(table.get(), &keys[0]);
  std::uint32_t absent = 99;
  // A key that is not present releases nothing.
  oht_remove(table.get(), &absent);
  oht_clear_slot(table.get(), oht_find_slot(table.get(), &keys[1], false));
  EXPECT_EQ(released, 2);
  EXPECT_EQ(oht_elements(table.get()), 8U);
  oht_empty(table.get());
  // Emptying releases the 8 remaining elements: 2 + 8.
  EXPECT_EQ(released, 10);
  EXPECT_EQ(oht_elements(table.get()), 0U);
  EXPECT_EQ(oht_find(table.get(), &keys[5]), nullptr);
  for (std::size_t i = 0; i < 3; ++i) insert(table.get(), &keys[i]);
  table.reset();
  // Deleting the table releases the 3 reinserted elements.
  EXPECT_EQ(released, 13);
}

TEST(OpenHash, EmptyingHugeTableGivesArrayBack) {
  const struct {
    std::size_t requested;
    std::size_t size_after;
  } cases[] = {{131072, 251}, {131071, 131071}};
  for (const auto& c : cases) {
    test_allocator allocator;
    table_ptr table(
        oht_create_with_arg(c.requested, key_hash, key_equal, nullptr, &allocator, allocate_with, free_with));
    ASSERT_NE(table, nullptr);
    std::uint32_t key = 42;
    insert(table.get(), &key);
    oht_empty(table.get());
    EXPECT_EQ(oht_size(table.get()), c.size_after);
    // The record and one slot array, so the old array was freed when the table was emptied.
    EXPECT_EQ(allocator.live_blocks, 2);
    EXPECT_EQ(oht_find(table.get(), &key), nullptr);
    insert(table.get(), &key);
    EXPECT_EQ(oht_find(table.get(), &key), &key);
    table.reset();
    EXPECT_EQ(allocator.live_blocks, 0);
  }
}

TEST(OpenHash, FailedGrowthLeavesTableUnchanged) {
  std::vector<std::uint32_t> keys(25);
  // Each key is 3 modulo 31, so all of them start probing at slot 3.
  for (std::uint32_t i = 0; i < keys.size(); ++i) keys[i] = i * 31 + 3;  // all start at one slot
  test_allocator allocator;
  table_ptr table(oht_create_with_arg(16, key_hash, key_equal, nullptr, &allocator, allocate_with, free_with));
  for (std::size_t i = 0; i < 24; ++i) insert(table.get(), &keys[i]);
  // The next allocation fails, which is the growth that the 25th insertion needs.
  allocator.failures_left_to_skip = 0;
  EXPECT_EQ(oht_find_slot(table.get(), &keys[24], true), nullptr);
  EXPECT_EQ(oht_size(table.get()), 31U);
  EXPECT_EQ(oht_elements(table.get()), 24U);
  for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(oht_find(table.get(), &keys[i]), &keys[i]);
  allocator.failures_left_to_skip = -1;
  insert(table.get(), &keys[24]);
  // With allocation allowed again, the same insertion grows the table as usual.
  EXPECT_EQ(oht_size(table.get()), 61U);
  table.reset();
  EXPECT_EQ(allocator.live_blocks, 0);
}

TEST(OpenHash, ClearingBadSlotAborts) {
  // 4 mod 7 is 4.
  std::uint32_t key = 4;  // in 7 slots it sits at slot 4
  auto table = make_table(7);
  insert(table.get(), &key);
  void** slot = oht_find_slot(table.get(), &key, false);
  void* outside = &key;
  // `outside` lives on the stack, not in the table's array.
  EXPECT_EXIT(oht_clear_slot(table.get(), &outside), testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(oht_clear_slot(table.get(), slot - 1), testing::KilledBySignal(SIGABRT), "");  // empty
  oht_clear_slot(table.get(), slot);
  EXPECT_EXIT(oht_clear_slot(table.get(), slot), testing::KilledBySignal(SIGABRT), "");  // now a tombstone
}

TEST(OpenHash, StringHash) {
  const struct {
    const char* text;
    std::uint32_t hash;
  } cases[] = {
      {"", 0},
      {"a", 0xfffffff0},                          // 97 - 113
      {"ab", static_cast<std::uint32_t>(-1087)},  // -16 x 67 + 98 - 113
      {"\xff", 142},                              // bytes are unsigned
  };
  for (const auto& c : cases) EXPECT_EQ(oht_hash_string(c.text), c.hash) << c.text;
}

// Fixed outputs, including null and the largest pointer, so any change to the pointer hash shows
// up here.
TEST(OpenHash, PointerHash) {
  const struct {
    std::uintptr_t pointer;
    std::uint32_t hash;
  } cases[] = {
      {0, 0x563fdf3b},
      {1, 0xff27e51b},
      {0x12345678, 0xf5eee4bd},
      {0x7fffdeadbee8, 0xff3a3825},
      {UINTPTR_MAX, 0xe7c481ea},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oht_hash_pointer(reinterpret_cast<const void*>(c.pointer)), c.hash) << std::hex << c.pointer;
  }
}

std::uint32_t pointer_hash(const void* element) { return oht_hash_pointer(element); }

TEST(OpenHash, PointerSetHoldsManyElements) {
  std::vector<std::uint64_t> objects(5000);
  table_ptr table(oht_create(0, pointer_hash, oht_equal_pointer, nullptr, std::calloc, std::free));
  for (auto& object : objects) insert(table.get(), &object);
  EXPECT_EQ(oht_elements(table.get()), objects.size());
  // Growth keeps the load at most three quarters.
  EXPECT_LE(oht_elements(table.get()) * 4, oht_size(table.get()) * 3);
  for (std::size_t i = 0; i < objects.size(); i += 2) oht_remove(table.get(), &objects[i]);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Removing the even-indexed pointers leaves tombstones on the probe paths, yet every
    // odd-indexed pointer is still found.
    EXPECT_EQ(oht_find(table.get(), &objects[i]), i % 2 == 0 ? nullptr : &objects[i]);
  }
  EXPECT_TRUE(oht_equal_pointer(&objects[0], &objects[0]));
  EXPECT_FALSE(oht_equal_pointer(&objects[0], &objects[1]));
}

}  // namespace
}  // namespace libmox
