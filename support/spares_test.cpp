// Tests of the per-thread shelves of dropped records.
#include "support/spares.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace libmox {
namespace {

// Counts every call of the release functor; atomic because the worker thread's end runs the
// releases while the main thread reads the count after joining.
std::atomic<int> released{0};

struct count_release {
  void operator()(int*) const { ++released; }
};

using shelf = thread_spares<int, 2, count_release>;

TEST(ThreadSpares, KeepUpToTheLimitAndReleaseTheRestWhenTheThreadEnds) {
  int records[3] = {};
  struct {
    bool kept[3];
    int* taken;
    int* taken_again;
  } seen{};
  released = 0;
  // Runs on its own thread so that the thread's end frees whatever is still kept, and join makes
  // the count final before the checks.
  std::thread([&] {
    for (int i = 0; i < 3; ++i) seen.kept[i] = shelf::keep(&records[i]);
    seen.taken = shelf::take();
    // Keeping the taken record again shows whether taking freed a slot; null means it went back on
    // the shelf.
    seen.taken_again = shelf::keep(seen.taken) ? nullptr : seen.taken;
  }).join();
  if (releases_are_checked) {
    // Every release must reach the allocator, where the sanitizer sees it.
    EXPECT_FALSE(seen.kept[0] || seen.kept[1] || seen.kept[2]);
    EXPECT_EQ(seen.taken, nullptr);
    EXPECT_EQ(released, 0);
    return;
  }
  EXPECT_TRUE(seen.kept[0]);
  EXPECT_TRUE(seen.kept[1]);
  EXPECT_FALSE(seen.kept[2]) << "the shelf holds two";
  EXPECT_EQ(seen.taken, &records[1]) << "the last one kept comes back first";
  EXPECT_EQ(seen.taken_again, nullptr) << "there is room again once one was taken";
  // Records 0 and 1 are kept and 2 is refused, 1 is taken and kept again, so two remain.
  EXPECT_EQ(released, 2) << "what the thread still kept went when it ended";
}

TEST(ThreadSpares, EachThreadHasItsOwnShelf) {
  if (releases_are_checked) GTEST_SKIP() << "nothing is kept when releases are checked";
  int record = 0;
  released = 0;
  int* other_thread_took = &record;
  ASSERT_TRUE(shelf::keep(&record));
  std::thread([&] { other_thread_took = shelf::take(); }).join();
  EXPECT_EQ(other_thread_took, nullptr);
  // Taking the record back leaves the main thread's shelf empty for later tests.
  EXPECT_EQ(shelf::take(), &record);
  EXPECT_EQ(released, 0);
}

}  // namespace
}  // namespace libmox
