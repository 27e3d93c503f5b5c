// Tests of the open-file cache: the limit of ten open files, eviction order, reopening.
#include "lib/core/cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/core_test_util.h"

namespace libmox {
namespace {

using testing::handle_ptr;
using testing::scratch_file;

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
  set.open(MOX_DEFAULT_CACHE_LIMIT);
  mox* oldest = set.handles[0].get();
  mox* second = set.handles[1].get();
  EXPECT_EQ(read_string(oldest, 4), "0123");
  // Reading made the oldest the most recently used, so the second is now the eviction candidate.
  set.open(1);
  EXPECT_EQ(mox_cache_open_count(), MOX_DEFAULT_CACHE_LIMIT);
  EXPECT_NE(oldest->stream, nullptr);
  EXPECT_EQ(second->stream, nullptr);
  EXPECT_NE(second->flags & MOX_CLOSED_BY_CACHE, 0u);

  ASSERT_EQ(mox_seek(second, 2, MOX_SEEK_SET), 0);
  EXPECT_EQ(read_string(second, 3), "234") << "reopened at its remembered position";
  EXPECT_EQ(second->flags & MOX_CLOSED_BY_CACHE, 0u);
  EXPECT_EQ(mox_cache_open_count(), MOX_DEFAULT_CACHE_LIMIT);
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
  set.open(MOX_DEFAULT_CACHE_LIMIT);
  for (auto& h : set.handles) ASSERT_NE(mox_set_file_name(h.get(), "renamed"), nullptr);
  set.open(1);
  EXPECT_EQ(mox_cache_open_count(), MOX_DEFAULT_CACHE_LIMIT + 1) << "with nothing cacheable the limit is simply passed";
  for (unsigned i = 0; i < MOX_DEFAULT_CACHE_LIMIT; ++i) EXPECT_NE(set.handles[i]->stream, nullptr);
}

TEST(Cache, PinnedFileStaysOpen) {
  open_files set;
  set.open(1);
  mox* pinned = set.handles[0].get();
  bool previous = true;
  ASSERT_TRUE(_mox_cache_pin(pinned, true, &previous));
  EXPECT_FALSE(previous);
  set.open(MOX_DEFAULT_CACHE_LIMIT + 2);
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
    testing::captured_messages captured;  // the origin is an unusual one and says so
    ASSERT_EQ(mox_seek(h, c.offset, MOX_SEEK_END), 0);
    static_cast<void>(captured.take());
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
    after.open(MOX_DEFAULT_CACHE_LIMIT + 1);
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
  testing::captured_messages captured;
  EXPECT_EQ(mox_read(&byte, 1, h.get()), -1);
  const std::string printed = captured.take();
  EXPECT_EQ(printed, "reopening " + path + ": No such file or directory\n");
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

// Bytes 0, 1, 2, ... (mod 251, so that no window-sized stretch repeats at a power of two).
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// Reads are served from a window of the file; reads at its edges, across it, behind it and
// larger than it must all give the file's own bytes, and the end of the file must show.
TEST(Cache, ReadsAroundTheWindow) {
  struct read_case {
    const char* name;
    std::int64_t position;
    std::size_t size;
    std::size_t expected_size;
    mox_error expected_error;
  };
  constexpr std::size_t file_size = 200000;
  const read_case cases[] = {
      {"start of the file", 0, 8, 8, MOX_ERR_NONE},
      {"last bytes of the first window", 65530, 6, 6, MOX_ERR_NONE},
      {"across the end of a window", 65530, 16, 16, MOX_ERR_NONE},
      {"just behind the window's start", 65520, 8, 8, MOX_ERR_NONE},
      {"larger than a window", 10, 70000, 70000, MOX_ERR_NONE},
      {"exactly a window", 3, 65536, 65536, MOX_ERR_NONE},
      {"the next window's worth", 65539, 65536, 65536, MOX_ERR_NONE},
      {"a window's worth across the end of the file", file_size - 100, 65536, 100, MOX_ERR_FILE_TRUNCATED},
      {"across the end of the file", file_size - 4, 8, 4, MOX_ERR_FILE_TRUNCATED},
      {"past the end of the file", 300000, 4, 0, MOX_ERR_FILE_TRUNCATED},
      {"back at the start", 1, 3, 3, MOX_ERR_NONE},
      // A window starts a page or more before its request: stepping back a little finds the
      // bytes there, a request too large for that starts its window at itself.
      {"far on", 100000, 60, 60, MOX_ERR_NONE},
      {"a step back from there", 99000, 60, 60, MOX_ERR_NONE},
      {"nearly a window from a page's middle", 70001, 65000, 65000, MOX_ERR_NONE},
      {"just past the end, with the end in the window", file_size + 10, 4, 0, MOX_ERR_FILE_TRUNCATED},
      {"the last byte after that", file_size - 1, 4, 1, MOX_ERR_FILE_TRUNCATED},
  };
  const std::string contents = patterned(file_size);
  open_files set;
  set.open(1, contents);
  mox* h = set.handles[0].get();
  for (const read_case& c : cases) {
    SCOPED_TRACE(c.name);
    mox_set_error(MOX_ERR_NONE);
    ASSERT_EQ(mox_seek(h, c.position, MOX_SEEK_SET), 0);
    EXPECT_EQ(read_string(h, c.size), contents.substr(std::min<std::size_t>(c.position, file_size), c.expected_size));
    EXPECT_EQ(mox_get_error(), c.expected_error);
    EXPECT_EQ(mox_tell(h), c.position + static_cast<std::int64_t>(c.expected_size));
  }
}

// The size learnt from reading up to the end must be the file's, even after a read past it.
TEST(Cache, SizeAfterReadingPastTheEnd) {
  for (const std::int64_t first_read_at : {0, 4, 100}) {
    SCOPED_TRACE(first_read_at);
    open_files set;
    set.open(1);
    mox* h = set.handles[0].get();
    ASSERT_EQ(mox_seek(h, first_read_at, MOX_SEEK_SET), 0);
    (void)read_string(h, 20);
    EXPECT_EQ(mox_file_size_limit(h), 10u);
  }
}

// A pipe read through its /dev/fd name: a file that cannot be read at positions.
struct pipe_file {
  int ends[2] = {-1, -1};
  std::string path;

  explicit pipe_file(std::string_view bytes) {
    if (pipe(ends) != 0) std::abort();
    if (write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    close(ends[1]);
    path = "/dev/fd/" + std::to_string(ends[0]);
  }
  pipe_file(const pipe_file&) = delete;
  pipe_file& operator=(const pipe_file&) = delete;
  ~pipe_file() { close(ends[0]); }
};

TEST(Cache, PipesAreReadInOrder) {
  pipe_file pipe("0123456789");
  handle_ptr h(mox_open_read(pipe.path.c_str(), nullptr));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(read_string(h.get(), 4), "0123");
  ASSERT_EQ(mox_seek(h.get(), 4, MOX_SEEK_SET), 0) << "staying in place needs no seek";
  EXPECT_EQ(read_string(h.get(), 3), "456");
  mox_set_error(MOX_ERR_NONE);
  EXPECT_NE(mox_seek(h.get(), 0, MOX_SEEK_SET), 0) << "a pipe cannot go back";
  EXPECT_EQ(mox_get_error(), MOX_ERR_SYSTEM_CALL);
}

TEST(Cache, PipeFirstReadAfterASeekFails) {
  pipe_file pipe("0123456789");
  handle_ptr h(mox_open_read(pipe.path.c_str(), nullptr));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(mox_seek(h.get(), 2, MOX_SEEK_SET), 0);
  mox_set_error(MOX_ERR_NONE);
  char byte = 0;
  EXPECT_EQ(mox_read(&byte, 1, h.get()), -1);
  EXPECT_EQ(mox_get_error(), MOX_ERR_SYSTEM_CALL);
}

}  // namespace
}  // namespace libmox
