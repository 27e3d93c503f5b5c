// Tests of the open-file cache: the limit of ten open files, eviction order, reopening.
#include "lib/core/cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/core_test_util.h"

namespace libmox {
namespace {

using testing::handle_ptr;
using testing::scratch_file;

constexpr unsigned CACHE_LIMIT = 10;

struct open_files {
  std::vector<std::unique_ptr<scratch_file>> files;
  std::vector<handle_ptr> handles;

  void open(unsigned count, const std::string& contents = "0123456789") {
    for (unsigned i = 0; i < count; ++i) {
      files.push_back(std::make_unique<scratch_file>(contents));
      handles.emplace_back(mox_open_read(files.back()->path(), nullptr));
      if (handles.back() == nullptr) std::abort();
    }
  }
};

std::string read_string(mox* h, std::size_t n) {
  std::string text(n, '\0');
  const std::int64_t got = mox_read(text.data(), n, h);
  text.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return text;
}

TEST(Cache, EleventhFileEvictsTheLeastRecentlyUsed) {
  ASSERT_EQ(mox_cache_open_count(), 0u);
  open_files set;
  set.open(CACHE_LIMIT);
  mox* oldest = set.handles[0].get();
  mox* second = set.handles[1].get();
  EXPECT_EQ(read_string(oldest, 4), "0123");
  // Reading made the oldest the most recently used, so the second is now the eviction candidate.
  set.open(1);
  EXPECT_EQ(mox_cache_open_count(), CACHE_LIMIT);
  EXPECT_NE(oldest->stream, nullptr);
  EXPECT_EQ(second->stream, nullptr);
  EXPECT_NE(second->flags & MOX_CLOSED_BY_CACHE, 0u);

  ASSERT_EQ(mox_seek(second, 2, MOX_SEEK_SET), 0);
  EXPECT_EQ(read_string(second, 3), "234") << "reopened at its remembered position";
  EXPECT_EQ(second->flags & MOX_CLOSED_BY_CACHE, 0u);
  EXPECT_EQ(mox_cache_open_count(), CACHE_LIMIT);
}

TEST(Cache, ReopenContinuesWhereReadingStopped) {
  open_files set;
  set.open(1, "abcdefgh");
  mox* h = set.handles[0].get();
  EXPECT_EQ(read_string(h, 3), "abc");
  ASSERT_TRUE(_mox_cache_close(h));
  EXPECT_EQ(read_string(h, 3), "def");
}

TEST(Cache, HandlesThatCannotBeReopenedAreNeverEvicted) {
  open_files set;
  set.open(CACHE_LIMIT);
  for (auto& h : set.handles) ASSERT_NE(mox_set_file_name(h.get(), "renamed"), nullptr);
  set.open(1);
  EXPECT_EQ(mox_cache_open_count(), CACHE_LIMIT + 1) << "with nothing cacheable the limit is simply passed";
  for (unsigned i = 0; i < CACHE_LIMIT; ++i) EXPECT_NE(set.handles[i]->stream, nullptr);
}

TEST(Cache, PinnedFileStaysOpen) {
  open_files set;
  set.open(1);
  mox* pinned = set.handles[0].get();
  bool previous = true;
  ASSERT_TRUE(_mox_cache_pin(pinned, true, &previous));
  EXPECT_FALSE(previous);
  set.open(CACHE_LIMIT + 2);
  EXPECT_NE(pinned->stream, nullptr);
  EXPECT_EQ(read_string(pinned, 2), "01");
  ASSERT_TRUE(_mox_cache_pin(pinned, false, &previous));
  EXPECT_TRUE(previous);
}

// Seeks from the end go to the file's end whether the file is open or was closed by the cache.
TEST(Cache, SeekFromTheEnd) {
  struct seek_case {
    const char* name;
    bool closed_first;
    std::int64_t offset;
    std::int64_t expected_position;
    const char* expected_text;
  };
  const seek_case cases[] = {
      {"open, to the end", false, 0, 10, ""},
      {"open, three back", false, -3, 7, "789"},
      {"closed by the cache, two back", true, -2, 8, "89"},
  };
  for (const seek_case& c : cases) {
    SCOPED_TRACE(c.name);
    open_files set;
    set.open(1);
    mox* h = set.handles[0].get();
    EXPECT_EQ(read_string(h, 4), "0123");
    if (c.closed_first) ASSERT_TRUE(_mox_cache_close(h));
    ::testing::internal::CaptureStderr();  // the origin is an unusual one and says so
    ASSERT_EQ(mox_seek(h, c.offset, MOX_SEEK_END), 0);
    static_cast<void>(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(mox_tell(h), c.expected_position);
    EXPECT_EQ(read_string(h, 5), c.expected_text);
    // The position kept for the handle follows the stream, so this seek is not skipped as redundant.
    ASSERT_EQ(mox_seek(h, 1, MOX_SEEK_SET), 0);
    EXPECT_EQ(read_string(h, 2), "12");
  }
}

// Closing a pinned handle after its former ring neighbours were closed must not touch them.
TEST(Cache, ClosingAPinnedHandle) {
  for (const bool other_closed_first : {true, false}) {
    SCOPED_TRACE(other_closed_first ? "neighbours gone" : "neighbours open");
    open_files set;
    set.open(3);
    mox* pinned = set.handles[1].release();
    ASSERT_TRUE(_mox_cache_pin(pinned, true, nullptr));
    if (other_closed_first) {
      set.handles.clear();
      EXPECT_EQ(mox_cache_open_count(), 1u) << "the pinned file still counts";
    }
    EXPECT_TRUE(mox_close(pinned));
    set.handles.clear();
    EXPECT_EQ(mox_cache_open_count(), 0u);
    // The ring is whole again: new files come and go through it.
    open_files after;
    after.open(CACHE_LIMIT + 1);
    EXPECT_EQ(read_string(after.handles[0].get(), 2), "01");
    EXPECT_TRUE(mox_cache_close_every());
  }
}

TEST(Cache, DeletedFileGivesTheReopeningMessage) {
  auto file = std::make_unique<scratch_file>("abc");
  handle_ptr h(mox_open_read(file->path(), nullptr));
  const std::string path = file->path();
  ASSERT_TRUE(_mox_cache_close(h.get()));
  file.reset();
  char byte;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(mox_read(&byte, 1, h.get()), -1);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find(": reopening " + path + ": No such file or directory\n"), std::string::npos) << printed;
}

TEST(Cache, LargeReadsAndEarlyEnd) {
  const std::string contents(0x900000, 'q');
  open_files set;
  set.open(1, contents);
  mox* h = set.handles[0].get();
  std::string buffer(0xA00000, '\0');
  mox_set_error(MOX_ERR_NONE);
  EXPECT_EQ(mox_read(buffer.data(), buffer.size(), h), static_cast<std::int64_t>(contents.size()));
  EXPECT_EQ(mox_get_error(), MOX_ERR_FILE_TRUNCATED);
  EXPECT_EQ(buffer.substr(0, contents.size()), contents);
}

TEST(Cache, CloseEvery) {
  open_files set;
  set.open(3);
  EXPECT_TRUE(mox_cache_close_every());
  EXPECT_EQ(mox_cache_open_count(), 0u);
  EXPECT_EQ(read_string(set.handles[2].get(), 1), "0");
}

}  // namespace
}  // namespace libmox
