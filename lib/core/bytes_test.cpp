// Tests of the byte layer: member windows, seeks that reach the stream, sizes, memory buffers.
#include "lib/core/bytes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/core/cache.h"
#include "lib/core/error.h"
#include "lib/core/helpers.h"
#include "lib/core/registry.h"
#include "lib/core/target.h"
#include "lib/core/core_test_util.h"

namespace libmox {
namespace {

using testing::handle_ptr;
using testing::scratch_file;
using testing::memory_file;

// A stream under a handle that counts the operations reaching it; the byte layer above it is real.
struct counting_stream {
  int seeks = 0;
  int statuses = 0;
  std::int64_t size = 0;
};

counting_stream* counter_of(mox* h) {
  return static_cast<counting_stream*>(h->stream);
}

const mox_iovec counting_iovec = {
    [](mox*, void*, std::uint64_t n) -> std::int64_t { return static_cast<std::int64_t>(n); },
    [](mox*, const void*, std::uint64_t n) -> std::int64_t { return static_cast<std::int64_t>(n); },
    [](mox* h) -> std::int64_t { return static_cast<std::int64_t>(h->position); },
    [](mox* h, std::int64_t, int) {
      ++counter_of(h)->seeks;
      return 0;
    },
    [](mox*) { return 0; },
    [](mox*) { return 0; },
    [](mox* h, mox_stat_info* info) {
      ++counter_of(h)->statuses;
      *info = {};
      info->size = counter_of(h)->size;
      return 0;
    },
    [](mox*, void*, std::uint64_t, int, int, std::int64_t, void**, std::uint64_t*) -> void* { return nullptr; },
};

handle_ptr counting_handle(counting_stream& stream) {
  handle_ptr h(_mox_new_handle());
  if (mox_select_target("binary", h.get()) == nullptr) std::abort();
  h->stream = &stream;
  h->io = &counting_iovec;
  h->direction = MOX_DIR_BOTH;
  return h;
}

void detach(mox* h) {
  h->io = nullptr;
  h->stream = nullptr;
}

TEST(Bytes, RedundantSeeksDoNotReachTheStream) {
  counting_stream stream;
  handle_ptr h = counting_handle(stream);
  ASSERT_EQ(mox_seek(h.get(), 40, MOX_SEEK_SET), 0);
  ASSERT_EQ(mox_seek(h.get(), 40, MOX_SEEK_SET), 0);
  ASSERT_EQ(mox_seek(h.get(), 0, MOX_SEEK_CUR), 0);
  EXPECT_EQ(stream.seeks, 1);
  EXPECT_EQ(mox_tell(h.get()), 40);

  char byte = 'x';
  ASSERT_EQ(mox_write(&byte, 1, h.get()), 1);
  ASSERT_EQ(mox_read(&byte, 1, h.get()), 1);
  EXPECT_EQ(stream.seeks, 2) << "switching from writing to reading forces a seek";
  ASSERT_EQ(mox_write(&byte, 1, h.get()), 1);
  EXPECT_EQ(stream.seeks, 3) << "and so does switching back";
  detach(h.get());
}

TEST(Bytes, FileSizeIsAskedOnce) {
  counting_stream stream;
  handle_ptr h = counting_handle(stream);
  h->direction = MOX_DIR_READ;
  EXPECT_EQ(mox_file_size_limit(h.get()), 0u) << "an empty file reports an unknown size";
  EXPECT_EQ(mox_file_size_limit(h.get()), 0u);
  EXPECT_EQ(stream.statuses, 1);
  detach(h.get());
}

// A member of a normal archive at `offset` with `size` bytes of data.
mox* make_member(mox* archive, std::uint64_t offset, std::uint64_t size, const char* terminator = "`\n") {
  mox* member = _mox_new_member_handle(archive);
  auto* data = static_cast<mox_member_data*>(mox_heap_alloc_zeroed(sizeof(mox_member_data) + 60));
  auto* header = reinterpret_cast<std::uint8_t*>(data + 1);
  std::memset(header, ' ', 60);
  std::memcpy(header + 58, terminator, 2);
  data->header = header;
  data->parsed_size = size;
  member->member_data = data;
  member->base_offset = offset;
  return member;
}

TEST(Bytes, MemberReadsAreClippedToTheMember) {
  std::string contents(8, '-');
  for (int i = 0; i < 100; ++i) contents += static_cast<char>('A' + i % 26);
  contents += "after";
  scratch_file file(contents);
  handle_ptr archive(mox_open_read(file.path(), "binary"));
  handle_ptr member(make_member(archive.get(), 8, 100));

  char buffer[100];
  ASSERT_EQ(mox_seek(member.get(), 90, MOX_SEEK_SET), 0);
  EXPECT_EQ(mox_tell(member.get()), 90);
  ASSERT_EQ(mox_read(buffer, 100, member.get()), 10);
  EXPECT_EQ(std::string(buffer, 10), contents.substr(98, 10));
  mox_set_error(MOX_ERR_NONE);
  EXPECT_EQ(mox_read(buffer, 1, member.get()), -1) << "position 100 is past the member";
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
}

// A read at a position is served straight from the open file's window when that holds all the
// bytes. Inside the window or not, the outcome must be that of a seek and a read: the bytes,
// the result, the error, and the position the next read starts from.
TEST(Bytes, ReadAtAMemberPosition) {
  struct read_at_case {
    const char* name;
    std::uint64_t position;  // in the member
    std::uint64_t size;
    bool closed_first;  // the cache has closed the file
    bool expected_ok;
    mox_error expected_error;
    std::int64_t expected_tell;
  };
  constexpr std::uint64_t member_offset = 8;
  constexpr std::uint64_t member_size = 150000;
  const read_at_case cases[] = {
      {"inside the first window", 100, 52, false, true, MOX_ERR_NONE, 152},
      {"across the window's end", 65520, 40, false, true, MOX_ERR_NONE, 65560},
      {"far outside the window", 120000, 40, false, true, MOX_ERR_NONE, 120040},
      {"back at the start", 0, 8, false, true, MOX_ERR_NONE, 8},
      {"nothing", 10, 0, false, true, MOX_ERR_NONE, 10},
      {"after the cache closed the file", 300, 60, true, true, MOX_ERR_NONE, 360},
      {"clipped at the member's end", member_size - 10, 40, false, false, MOX_ERR_NONE, member_size},
      {"at the member's end", member_size, 4, false, false, MOX_ERR_INVALID_OPERATION, member_size},
      {"after the cache closed the file, past the member", member_size + 9, 4, true, false,
       MOX_ERR_INVALID_OPERATION, member_size + 9},
  };
  std::string contents(member_offset, '-');
  for (std::uint64_t i = 0; i < member_size; ++i) contents += static_cast<char>(i % 251);
  contents += "after";
  scratch_file file(contents);
  handle_ptr archive(mox_open_read(file.path(), "binary"));
  handle_ptr member(make_member(archive.get(), member_offset, member_size));
  for (const read_at_case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.closed_first) ASSERT_TRUE(_mox_cache_close(archive.get()));
    std::string bytes(c.size, '\0');
    mox_set_error(MOX_ERR_NONE);
    EXPECT_EQ(mox_read_at(member.get(), c.position, bytes.data(), c.size), c.expected_ok);
    EXPECT_EQ(mox_get_error(), c.expected_error);
    EXPECT_EQ(mox_tell(member.get()), c.expected_tell);
    if (c.expected_ok) EXPECT_EQ(bytes, contents.substr(member_offset + c.position, c.size));
  }
}

// One request to the byte layer and what came of it.
struct byte_step {
  enum kind_t { read, seek_set, seek_current, read_at, close_file } kind;
  std::int64_t position;
  std::uint64_t size;
};

struct byte_outcome {
  std::int64_t result;
  mox_error error;
  std::int64_t tell;
  std::string bytes;
  bool operator==(const byte_outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const byte_outcome& o) {
  return out << "result " << o.result << ", error " << o.error << ", at " << o.tell << ", " << o.bytes.size()
             << " bytes";
}

byte_outcome take_step(mox_byte_paths paths, mox* handle, mox* file, const byte_step& step) {
  byte_outcome out{0, MOX_ERR_NONE, 0, std::string(step.size, '\0')};
  mox_set_error(MOX_ERR_NONE);
  switch (step.kind) {
    case byte_step::read: out.result = _mox_read_by(paths, out.bytes.data(), step.size, handle); break;
    case byte_step::seek_set: out.result = _mox_seek_by(paths, handle, step.position, MOX_SEEK_SET); break;
    case byte_step::seek_current: out.result = _mox_seek_by(paths, handle, step.position, MOX_SEEK_CUR); break;
    case byte_step::read_at:
      out.result = _mox_read_at_by(paths, handle, static_cast<std::uint64_t>(step.position), out.bytes.data(), step.size);
      break;
    case byte_step::close_file: out.result = _mox_cache_close(file); break;
  }
  out.error = mox_get_error();
  out.tell = mox_tell(handle);
  return out;
}

// Every short path of the byte layer serves a request exactly as the general path would, or
// leaves it to it: the same result, error, bytes and position, for a file and for an archive
// member, inside the read window, across its end, far from it, past the end and after the cache
// closed the file. Each way runs the whole list on a handle of its own, so that the short paths
// find their file the most recently used one, as they do in a real run.
TEST(Bytes, ShortPathsAnswerAsTheGeneralPath) {
  constexpr std::uint64_t member_offset = 8;
  constexpr std::int64_t size = 150000;
  std::string contents(member_offset, '-');
  for (std::int64_t i = 0; i < size; ++i) contents += static_cast<char>(i % 251);
  contents += "after";
  scratch_file file(contents);
  const byte_step steps[] = {
      {byte_step::read, 0, 16},
      {byte_step::read, 0, 100},
      {byte_step::seek_set, 65500, 0},
      {byte_step::read, 0, 100},
      {byte_step::seek_set, 65500, 0},
      {byte_step::seek_current, 0, 0},
      {byte_step::seek_current, 30, 0},
      {byte_step::read, 0, 10},
      {byte_step::read_at, 100, 52},
      {byte_step::read_at, 65520, 40},
      {byte_step::read_at, 120000, 40},
      {byte_step::read_at, 0, 8},
      {byte_step::read_at, 10, 0},
      {byte_step::read, 0, 65536},
      {byte_step::read_at, size - 10, 40},
      {byte_step::read_at, size, 4},
      {byte_step::read_at, size + 9, 4},
      {byte_step::seek_set, size - 4, 0},
      {byte_step::read, 0, 8},
      {byte_step::read, 0, 8},
      {byte_step::seek_set, -5, 0},
      {byte_step::read, 0, 4},
      {byte_step::seek_set, std::int64_t{1} << 40, 0},
      {byte_step::read, 0, 4},
      {byte_step::read_at, 300, 60},
      {byte_step::close_file, 0, 0},
      {byte_step::read_at, 300, 60},
      {byte_step::read, 0, 100},
      {byte_step::close_file, 0, 0},
      {byte_step::seek_set, 70000, 0},
      {byte_step::read, 0, 100},
  };
  for (const bool as_member : {false, true}) {
    std::vector<byte_outcome> ways[2];
    for (const mox_byte_paths paths : {mox_byte_paths::short_first, mox_byte_paths::general_only}) {
      handle_ptr outer(mox_open_read(file.path(), "binary"));
      ASSERT_NE(outer, nullptr);
      handle_ptr member(as_member ? make_member(outer.get(), member_offset, size) : nullptr);
      mox* handle = as_member ? member.get() : outer.get();
      for (const byte_step& step : steps) ways[static_cast<int>(paths)].push_back(take_step(paths, handle, outer.get(), step));
    }
    for (std::size_t i = 0; i < std::size(steps); ++i)
      EXPECT_EQ(ways[0][i], ways[1][i]) << (as_member ? "member" : "file") << ", step " << i;
  }
}

TEST(Bytes, SizeLimitOfMembers) {
  scratch_file file(std::string(1000, 'z'));
  handle_ptr archive(mox_open_read(file.path(), "binary"));
  handle_ptr plain(make_member(archive.get(), 8, 5000));
  EXPECT_EQ(mox_file_size_limit(plain.get()), 1000u);
  handle_ptr compressed(make_member(archive.get(), 8, 5000, "Z\n"));
  EXPECT_EQ(mox_file_size_limit(compressed.get()), 5000u) << "a compressed archive may expand eightfold";
  handle_ptr small(make_member(archive.get(), 8, 300, "Z\n"));
  EXPECT_EQ(mox_file_size_limit(small.get()), 300u);
}

TEST(Bytes, MemoryBuffers) {
  handle_ptr h(mox_open_memory("m", "binary", "hello", 5));
  char buffer[8];
  ASSERT_EQ(mox_seek(h.get(), 3, MOX_SEEK_SET), 0);
  mox_set_error(MOX_ERR_NONE);
  EXPECT_EQ(mox_read(buffer, 8, h.get()), 2);
  EXPECT_EQ(mox_get_error(), MOX_ERR_FILE_TRUNCATED);
  EXPECT_NE(mox_seek(h.get(), 6, MOX_SEEK_SET), 0) << "a read-only buffer cannot be seeked past its end";
  EXPECT_EQ(mox_get_error(), MOX_ERR_FILE_TRUNCATED);
  EXPECT_NE(mox_seek(h.get(), -10, MOX_SEEK_CUR), 0);

  h->direction = MOX_DIR_BOTH;
  ASSERT_EQ(mox_seek(h.get(), 7, MOX_SEEK_SET), 0) << "a writable buffer grows, zero-filled";
  ASSERT_EQ(mox_write("!", 1, h.get()), 1);
  mox_stat_info info{};
  ASSERT_EQ(mox_stat(h.get(), &info), 0);
  EXPECT_EQ(info.size, 8);
  ASSERT_EQ(mox_seek(h.get(), 0, MOX_SEEK_SET), 0);
  ASSERT_EQ(mox_read(buffer, 8, h.get()), 8);
  EXPECT_EQ(std::string(buffer, 8), std::string("hello\0\0!", 8));
}

TEST(Bytes, MemorySeekFromTheEnd) {
  handle_ptr h(mox_open_memory("m", "binary", "hello", 5));
  char buffer[8];
  testing::captured_messages captured;  // the origin is an unusual one and says so
  ASSERT_EQ(mox_seek(h.get(), -2, MOX_SEEK_END), 0);
  EXPECT_EQ(mox_tell(h.get()), 3);
  EXPECT_EQ(mox_read(buffer, 2, h.get()), 2);
  EXPECT_EQ(std::string(buffer, 2), "lo");
  EXPECT_NE(mox_seek(h.get(), -6, MOX_SEEK_END), 0) << "before the start";
  EXPECT_NE(mox_seek(h.get(), 1, MOX_SEEK_END), 0) << "past the end of a read-only buffer";
  static_cast<void>(captured.take());
}

TEST(Bytes, BufferThatCannotGrowKeepsItsBytes) {
  handle_ptr h(mox_open_memory("m", "binary", "hello", 5));
  h->direction = MOX_DIR_BOTH;
  h->position = std::uint64_t{1} << 46;  // the growth to reach it cannot be allocated
  mox_set_error(MOX_ERR_NONE);
  EXPECT_EQ(mox_write("x", 1, h.get()), 0);
  EXPECT_EQ(mox_get_error(), MOX_ERR_NO_MEMORY);
  const auto* buffer = static_cast<mox_memory_buffer*>(h->stream);
  EXPECT_EQ(buffer->size, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer->bytes), 5), "hello");
}

// A callback stream over a fixed text.
handle_ptr open_callback_text() {
  static const char text[] = "callback bytes";
  auto read = [](mox*, void*, void* out, std::uint64_t n, std::int64_t position) -> std::int64_t {
    const std::uint64_t left = sizeof text - 1 - static_cast<std::uint64_t>(position);
    const std::uint64_t count = n < left ? n : left;
    std::memcpy(out, text + position, count);
    return static_cast<std::int64_t>(count);
  };
  return handle_ptr(mox_open_callbacks("cb", "binary", nullptr, read, nullptr, nullptr));
}

TEST(Bytes, CallbackStreams) {
  handle_ptr h = open_callback_text();
  char buffer[5];
  ASSERT_EQ(mox_seek(h.get(), 9, MOX_SEEK_SET), 0);
  ASSERT_EQ(mox_read(buffer, 5, h.get()), 5);
  EXPECT_EQ(std::string(buffer, 5), "bytes");
  EXPECT_EQ(mox_write("x", 1, h.get()), -1);
}

// Writing a symbol map lets go of a member's cached data before its bytes are copied; the
// stream has to survive that.
TEST(Bytes, CallbackStreamsOutliveTheCachedData) {
  handle_ptr h = open_callback_text();
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(h->target->free_cached_data(h.get()));
  char buffer[5];
  ASSERT_EQ(mox_seek(h.get(), 9, MOX_SEEK_SET), 0);
  ASSERT_EQ(mox_read(buffer, 5, h.get()), 5);
  EXPECT_EQ(std::string(buffer, 5), "bytes");
}

TEST(Bytes, CurrentTimeFollowsSourceDateEpoch) {
  setenv("SOURCE_DATE_EPOCH", "0x10", 1);
  EXPECT_EQ(mox_current_time(1234), 16);
  unsetenv("SOURCE_DATE_EPOCH");
  EXPECT_EQ(mox_current_time(1234), 1234);
  EXPECT_GT(mox_current_time(0), 1700000000);
}

TEST(ReadHelpers, RefuseReadsLargerThanTheFileBeforeAllocating) {
  handle_ptr h = memory_file(100);
  ASSERT_NE(h, nullptr);
  // The allocation size could never be satisfied, so only the early check can give "file truncated".
  const std::uint64_t unsatisfiable = std::uint64_t{1} << 62;
  mox_set_error(MOX_ERR_NONE);
  EXPECT_EQ(_mox_read_new_buffer(h.get(), unsatisfiable, 1000), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_FILE_TRUNCATED);
  mox_set_error(MOX_ERR_NONE);
  EXPECT_EQ(_mox_read_into_pool(h.get(), unsatisfiable, 1000), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_FILE_TRUNCATED);
}

TEST(ReadHelpers, ReadFromTheCurrentPosition) {
  handle_ptr h = memory_file(100);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(mox_seek(h.get(), 10, MOX_SEEK_SET), 0);
  auto* heap = static_cast<std::uint8_t*>(_mox_read_new_buffer(h.get(), 8, 4));
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(heap[0], 10);
  EXPECT_EQ(heap[3], 13);
  mox_heap_free(heap);
  auto* pooled = static_cast<std::uint8_t*>(_mox_read_into_pool(h.get(), 4, 4));
  ASSERT_NE(pooled, nullptr);
  EXPECT_EQ(pooled[0], 14);
  // Within the file size but past its end from here: a short read, reported by the byte layer.
  ASSERT_EQ(mox_seek(h.get(), 90, MOX_SEEK_SET), 0);
  EXPECT_EQ(_mox_read_new_buffer(h.get(), 20, 20), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_FILE_TRUNCATED);
}

}  // namespace
}  // namespace libmox
