// Tests of the string-keyed hash tables: the hash, growth thresholds, duplicates, rename, replace and walk.
#include "lib/core/hash.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "lib/core/core_test_util.h"
#include "lib/core/diag.h"
#include "lib/core/error.h"

namespace libmox {
namespace {

// A table of bare link headers; freed when the test ends.
class table_fixture : public ::testing::Test {
 protected:
  // Thirteen buckets keep the growth thresholds within a few insertions. A failed assertion here
  // stops the test before any test body touches the table.
  void SetUp() override { ASSERT_TRUE(mox_hash_init_sized(&table_, mox_hash_new_entry, sizeof(mox_hash_entry), 13)); }
  void TearDown() override { mox_hash_free(&table_); }

  // With both create and copy set, the key text is copied into the table's storage. A key that is
  // already present returns its existing entry instead of a second one.
  mox_hash_entry* add(const char* key) { return mox_hash_find(&table_, key, true, true); }
  // The chain an entry should be on, by its stored hash.
  bool in_own_bucket(const mox_hash_entry* entry) const {
    // Uses the table's current size, so after growth this checks that the entry was moved to the
    // chain its hash selects under the new bucket count, not just that it is somewhere in the
    // table.
    for (const mox_hash_entry* e = table_.buckets[entry->hash % table_.size]; e != nullptr; e = e->next)
      if (e == entry) return true;
    return false;
  }

  mox_hash_table table_{};
};

// The hash of the empty string is 0. The "\xE4" row would give a different value if the byte were
// read as a signed char.
TEST(HashString, SpreadsBytesAndLength) {
  const struct {
    const char* key;
    std::uint32_t hash;
  } cases[] = {
      {"", 0},
      {"a", 13213796},
      {"ab", 27846868},
      {".text", 75484159},
      {"\xE4", 30605545},  // bytes count as unsigned
  };
  for (const auto& c : cases) EXPECT_EQ(mox_hash_string(c.key), c.hash) << c.key;
}

// Sizes step 13, 31, 61. With 13 buckets, 9 entries stay put, because 9 is not more than 13 * 3 /
// 4 = 9. The 10th entry grows the table to 31, which then holds until the 24th entry exceeds 23.
TEST_F(table_fixture, GrowsWhenMoreThanThreeQuartersFull) {
  // Each row: entries inserted so far, buckets expected. 13 * 3 / 4 = 9 and 31 * 3 / 4 = 23.
  const struct {
    int entries;
    std::uint32_t buckets;
  } steps[] = {{9, 13}, {10, 31}, {23, 31}, {24, 61}};
  int inserted = 0;
  for (const auto& step : steps) {
    // `inserted` carries over from row to row, so each row adds only the difference; for example,
    // going from 10 to 23 adds 13 keys.
    for (; inserted < step.entries; ++inserted) ASSERT_NE(add(("key" + std::to_string(inserted)).c_str()), nullptr);
    EXPECT_EQ(table_.size, step.buckets) << step.entries << " entries";
    EXPECT_EQ(table_.count, static_cast<std::uint32_t>(step.entries));
  }
  // Every entry is still found after the moves, on the chain its hash selects.
  for (int i = 0; i < inserted; ++i) {
    // With create false this is a pure lookup, so a miss returns nullptr instead of adding an
    // entry.
    mox_hash_entry* e = mox_hash_find(&table_, ("key" + std::to_string(i)).c_str(), false, false);
    ASSERT_NE(e, nullptr) << i;
    EXPECT_TRUE(in_own_bucket(e));
  }
}

// Reserving for 1000 entries jumps straight to 2039 buckets. Reserving for 0 or 9 leaves 13, as
// the growth test does.
TEST_F(table_fixture, ReserveGoesStraightToTheSizeGrowthWouldReach) {
  // Entries expected, buckets expected: the sizes the growth test above reaches one by one.
  const struct {
    std::uint64_t expected;
    std::uint32_t buckets;
  } cases[] = {{0, 13}, {9, 13}, {10, 31}, {23, 31}, {24, 61}, {1000, 2039}};
  for (const auto& c : cases) {
    // A fresh table for each case, so every reservation starts from 13 buckets and not from the
    // previous case's size.
    mox_hash_table table{};
    ASSERT_TRUE(mox_hash_init_sized(&table, mox_hash_new_entry, sizeof(mox_hash_entry), 13));
    mox_hash_reserve(&table, c.expected);
    EXPECT_EQ(table.size, c.buckets) << c.expected;
    mox_hash_free(&table);
  }
  // Entries already there move with a reservation, duplicates in their order.
  mox_hash_entry* older = mox_hash_add(&table_, "dup", mox_hash_string("dup"));
  mox_hash_entry* newer = mox_hash_add(&table_, "dup", mox_hash_string("dup"));
  for (int i = 0; i < 8; ++i) ASSERT_NE(add(("k" + std::to_string(i)).c_str()), nullptr);
  // Ten entries are present when 100 are reserved. The table goes straight to 251 and rehashes
  // what it holds.
  mox_hash_reserve(&table_, 100);
  EXPECT_EQ(table_.size, 251U);
  // The newer duplicate is still found first and still links to the older one, so rehashing
  // preserves the order of equal keys within a chain.
  EXPECT_EQ(mox_hash_find(&table_, "dup", false, false), newer);
  EXPECT_EQ(newer->next, older);
  for (int i = 0; i < 8; ++i) {
    const std::string key = "k" + std::to_string(i);
    EXPECT_TRUE(in_own_bucket(mox_hash_find(&table_, key.c_str(), false, false))) << key;
  }
  // Ten entries would fit in 31 buckets, yet the size stays 251.
  mox_hash_reserve(&table_, 10);  // never shrinks
  EXPECT_EQ(table_.size, 251U);
}

// mox_hash_add does not look for an existing key, so both "dup" entries exist. The 20 later
// insertions push the count past the first threshold and force at least one rehash.
TEST_F(table_fixture, DuplicatesKeepTheirOrderThroughGrowth) {
  mox_hash_entry* older = mox_hash_add(&table_, "dup", mox_hash_string("dup"));
  mox_hash_entry* newer = mox_hash_add(&table_, "dup", mox_hash_string("dup"));
  ASSERT_NE(older, nullptr);
  ASSERT_NE(newer, nullptr);
  EXPECT_EQ(mox_hash_find(&table_, "dup", false, false), newer);
  for (int i = 0; i < 20; ++i) ASSERT_NE(add(("k" + std::to_string(i)).c_str()), nullptr);
  ASSERT_GT(table_.size, 13U);
  EXPECT_EQ(mox_hash_find(&table_, "dup", false, false), newer);
  EXPECT_EQ(newer->next, older);
}

TEST_F(table_fixture, FindCreatesOnlyWhenAsked) {
  // A writable local array lets the test compare the stored key pointer against the caller's own
  // buffer.
  char key[] = "name";
  EXPECT_EQ(mox_hash_find(&table_, key, false, false), nullptr);
  mox_hash_entry* borrowed = mox_hash_find(&table_, key, true, false);
  ASSERT_NE(borrowed, nullptr);
  EXPECT_EQ(borrowed->key, key);  // without copy the caller's text is the key
  mox_hash_entry* copied = mox_hash_find(&table_, "other", true, true);
  ASSERT_NE(copied, nullptr);
  EXPECT_STREQ(copied->key, "other");
  // The lookup matches "name" by its contents, even though the stored key is the caller's array
  // and not a copy.
  EXPECT_EQ(mox_hash_find(&table_, "name", true, true), borrowed);  // found, not added again
  // Two entries: the borrowed one and the copied one. The third find added nothing.
  EXPECT_EQ(table_.count, 2U);
}

TEST_F(table_fixture, RenameMovesTheEntryToItsNewBucket) {
  // ".text" and ".bss" fall into different buckets of 13.
  ASSERT_NE(mox_hash_string(".text") % 13, mox_hash_string(".bss") % 13);
  mox_hash_entry* e = add(".text");
  ASSERT_NE(e, nullptr);
  // Rename must update the stored hash and relink the entry onto its new chain. in_own_bucket
  // checks the two against each other.
  mox_hash_rename(&table_, ".bss", e);
  EXPECT_EQ(mox_hash_find(&table_, ".text", false, false), nullptr);
  EXPECT_EQ(mox_hash_find(&table_, ".bss", false, false), e);
  EXPECT_EQ(e->hash, mox_hash_string(".bss"));
  EXPECT_TRUE(in_own_bucket(e));
}

TEST_F(table_fixture, ReplacePutsTheNewEntryInPlace) {
  mox_hash_entry* first = add(".data");
  mox_hash_entry* old_entry = add(".text");  // same bucket of 13, nearer the head
  ASSERT_EQ(first->hash % 13, old_entry->hash % 13);
  // The replacement is taken from the table's pool, so it is released with the table. Copying the
  // old header carries over its key, hash and next link.
  auto* replacement = static_cast<mox_hash_entry*>(mox_hash_alloc(&table_, sizeof(mox_hash_entry)));
  ASSERT_NE(replacement, nullptr);
  *replacement = *old_entry;
  // old_entry sits at the head of a chain shared with ".data", so the replacement must keep
  // ".data" reachable behind it.
  mox_hash_replace(&table_, old_entry, replacement);
  EXPECT_EQ(mox_hash_find(&table_, ".text", false, false), replacement);
  EXPECT_EQ(mox_hash_find(&table_, ".data", false, false), first);
}

TEST_F(table_fixture, WalkStopsAtTheFirstFalse) {
  for (const char* key : {"a", "b", "c", "d"}) ASSERT_NE(add(key), nullptr);
  const struct {
    int stop_after;  // the visitor answers false on this visit
    int expected_visits;
  } cases[] = {{1, 1}, {3, 3}, {100, 4}};
  for (const auto& c : cases) {
    struct state {
      int stop_after;
      int visits;
    } s{c.stop_after, 0};
    mox_hash_walk(
        &table_,
        [](mox_hash_entry*, void* arg) {
          auto* st = static_cast<state*>(arg);
          // The visitor returns false on the stop_after-th visit. With four entries, stop_after
          // 100 never stops the walk, so all 4 are visited.
          return ++st->visits < st->stop_after;
        },
        &s);
    EXPECT_EQ(s.visits, c.expected_visits) << c.stop_after;
    // The frozen mark is cleared after every walk, including one the visitor ended early.
    EXPECT_EQ(table_.frozen, 0U);
  }
}

TEST_F(table_fixture, EntriesAddedDuringAWalkDoNotResize) {
  // Nine entries in 13 buckets sits exactly at the threshold, so one more insertion would normally
  // grow the table.
  for (int i = 0; i < 9; ++i) ASSERT_NE(add(("w" + std::to_string(i)).c_str()), nullptr);
  mox_hash_walk(
      &table_,
      [](mox_hash_entry*, void* arg) {
        auto* t = static_cast<mox_hash_table*>(arg);
        (void)mox_hash_find(t, "added while walking", true, true);
        return true;
      },
      &table_);
  // Ten entries would grow an unfrozen table, but the size stays 13 while the walk runs.
  EXPECT_EQ(table_.size, 13U);
  EXPECT_EQ(table_.count, 10U);
  // The next insertion after the walk grows the table again.
  ASSERT_NE(add("after"), nullptr);
  // Eleven entries exceed the threshold of 9, so this insertion grows the table to 31.
  EXPECT_EQ(table_.size, 31U);
}

TEST(HashInit, RefusesHugeBucketCounts) {
  mox_hash_table table{};
  // The error is cleared first, so the check below shows that this very call set
  // MOX_ERR_NO_MEMORY.
  mox_set_error(MOX_ERR_NONE);
  EXPECT_FALSE(mox_hash_init_sized(&table, mox_hash_new_entry, sizeof(mox_hash_entry), 0x20000000));
  EXPECT_EQ(mox_get_error(), MOX_ERR_NO_MEMORY);
  // Without an explicit size, init uses MOX_HASH_DEFAULT_SIZE buckets.
  ASSERT_TRUE(mox_hash_init(&table, mox_hash_new_entry, sizeof(mox_hash_entry)));
  EXPECT_EQ(table.size, MOX_HASH_DEFAULT_SIZE);
  mox_hash_free(&table);
}

TEST_F(table_fixture, MissingKeyIsAnAssertionNotACrash) {
  // captured collects the diagnostic text so it can be matched, instead of letting it reach the
  // terminal.
  libmox::testing::captured_messages captured;
  EXPECT_EQ(mox_hash_find(&table_, nullptr, true, true), nullptr);
  const std::string err = captured.take();
  // The line number is matched as any digits, so moving the check within hash.cpp does not break
  // this test.
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(MOX \(ZOT tools\) 1\.0\.0 assertion fail hash\.cpp:[0-9]+\n)")))
      << err;
  EXPECT_EQ(table_.count, 0U);
}

TEST_F(table_fixture, RenamingAStrangerIsAnInternalError) {
  // An entry built on the stack and never linked into the table. Both rename and replace must
  // reject it by exiting with status 1.
  mox_hash_entry stranger{nullptr, "x", mox_hash_string("x")};
  EXPECT_EXIT(mox_hash_rename(&table_, "y", &stranger), ::testing::ExitedWithCode(1),
              "internal error, aborting at hash\\.cpp:[0-9]+ in mox_hash_rename\nPlease report this bug\\.\n$");
  EXPECT_EXIT(mox_hash_replace(&table_, &stranger, &stranger), ::testing::ExitedWithCode(1),
              "in mox_hash_replace\nPlease report this bug\\.\n$");
}

}  // namespace
}  // namespace libmox
