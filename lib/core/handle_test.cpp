// Tests of opening, closing and per-handle memory.
#include "lib/core/handle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/core/bytes.h"
#include "lib/core/cache.h"
#include "lib/core/error.h"
#include "lib/core/target.h"
#include "lib/core/core_test_util.h"

namespace libmox {
namespace {

using testing::handle_ptr;
using testing::scratch_file;

TEST(Handle, OpeningFailuresLeaveNoHandle) {
  // The error is cleared first, so the code seen afterwards comes from this open alone.
  mox_set_error(MOX_ERR_NONE);
  EXPECT_EQ(mox_open_read("/nonexistent/file.o", nullptr), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_SYSTEM_CALL);
  // An unknown target is refused before the file is touched, so the missing file is not noticed.
  EXPECT_EQ(mox_open_read("/nonexistent/file.o", "no-such-target"), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_TARGET);
}

// Files nobody named on the command line may be anything; only regular files are opened, and
// a named pipe without a writer is refused at once instead of waiting for one.
TEST(Handle, OnlyOrdinaryFilesOpenUnasked) {
  // A regular file still opens and reads normally through the checked open.
  scratch_file file("abc");
  handle_ptr plain(_mox_open_read_ordinary(file.path(), nullptr));
  ASSERT_NE(plain, nullptr);
  char bytes[3];
  EXPECT_EQ(mox_read(bytes, 3, plain.get()), 3);

  char directory[] = "/tmp/mox-fifo-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string fifo = std::string(directory) + "/pipe.o";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A named pipe with no writer, a character device and a directory are each refused, with an
  // input error that names the path.
  for (const char* path : {fifo.c_str(), "/dev/null", static_cast<const char*>(directory)}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(_mox_open_read_ordinary(path, nullptr), nullptr);
    EXPECT_EQ(mox_get_error(), MOX_ERR_READING_INPUT);
    EXPECT_EQ(std::string(mox_error_text(MOX_ERR_READING_INPUT)),
              "error reading " + std::string(path) + ": sorry, cannot handle this file");
  }
  std::remove(fifo.c_str());
  rmdir(directory);
  // A missing file opens nothing, so it is a plain system-call error and not an input error.
  EXPECT_EQ(_mox_open_read_ordinary("/nonexistent/x.o", nullptr), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_SYSTEM_CALL);
}

TEST(Handle, FreshHandleState) {
  scratch_file file("abc");
  struct {
    const char* target;
    bool by_default;
  } cases[] = {{nullptr, true}, {"default", true}, {"binary", false}, {"elf32-avr", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target != nullptr ? c.target : "(none)");
    handle_ptr h(mox_open_read(file.path(), c.target));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->direction, MOX_DIR_READ);
    EXPECT_EQ(h->was_opened, 1u);
    EXPECT_EQ(h->reopenable, 1u);
    EXPECT_EQ(h->format, MOX_FORMAT_UNKNOWN);
    EXPECT_EQ(h->target_by_default, c.by_default ? 1u : 0u);
    EXPECT_STREQ(h->file_name, file.path());
    EXPECT_EQ(h->plugin_descriptor, -1);
  }
}

TEST(Handle, PoolAllocationLimitsAndAccounting) {
  handle_ptr h(_mox_new_handle());
  ASSERT_NE(h, nullptr);
  mox_set_error(MOX_ERR_NONE);
  // A request of exactly the limit fails because the check uses >=.
  EXPECT_EQ(mox_alloc(h.get(), MOX_MAX_POOL_REQUEST), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_NO_MEMORY);
  const std::uint64_t before = h->allocated_bytes;
  ASSERT_NE(mox_alloc(h.get(), 3), nullptr);
  auto* zeroed = static_cast<unsigned char*>(mox_alloc_zeroed(h.get(), 5));
  ASSERT_NE(zeroed, nullptr);
  // Only the first and last bytes are checked, as a sample of the zeroing.
  EXPECT_EQ(zeroed[0] | zeroed[4], 0);
  // The requested sizes count, not the rounded blocks.
  EXPECT_EQ(h->allocated_bytes - before, 8u);
}

TEST(Handle, ReleaseReturnsTheMemoryAllocatedAfterABlock) {
  handle_ptr h(_mox_new_handle());
  void* mark = mox_alloc(h.get(), 1);
  ASSERT_NE(mox_alloc(h.get(), 100), nullptr);
  // Releasing the first block also gives back the 100 bytes after it, so the next 1-byte request
  // lands at the same address.
  mox_release(h.get(), mark);
  EXPECT_EQ(mox_alloc(h.get(), 1), mark);
}

// Names made for sections go to printf, so the copies end in a NUL even when the text is a
// slice of a longer buffer, and formatted names are never cut short.
TEST(Handle, PoolTextCopiesAndFormats) {
  handle_ptr h(_mox_new_handle());
  ASSERT_NE(h, nullptr);
  // "module" is cut from a longer string, so no NUL follows it in memory; the copy must add one.
  const std::string_view slice = std::string_view("module.text").substr(0, 6);
  EXPECT_STREQ(pool_copy_text(h.get(), slice), "module");
  EXPECT_STREQ(pool_copy_text(h.get(), ""), "");
  EXPECT_STREQ(pool_format_text(h.get(), "%s/%d", ".reg", 42), ".reg/42");
  // A long result shows that the length is measured before the block is taken, so nothing is cut
  // off.
  const std::string long_name(200, 'x');
  const char* formatted = pool_format_text(h.get(), "%s%d", long_name.c_str(), 7);
  ASSERT_NE(formatted, nullptr);
  EXPECT_EQ(std::string(formatted), long_name + "7");
}

TEST(Handle, RenamingAndTheCache) {
  scratch_file file("abc");
  handle_ptr open(mox_open_read(file.path(), nullptr));
  ASSERT_NE(mox_set_file_name(open.get(), "other"), nullptr);
  EXPECT_STREQ(open->file_name, "other");
  EXPECT_EQ(open->reopenable, 0u) << "a renamed open file could not be reopened by its old name";

  handle_ptr closed(mox_open_read(file.path(), nullptr));
  // Closing through the cache leaves the name but no stream, which is the state mox_set_file_name
  // refuses.
  ASSERT_TRUE(_mox_cache_close(closed.get()));
  mox_set_error(MOX_ERR_NONE);
  EXPECT_EQ(mox_set_file_name(closed.get(), "other"), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
}

TEST(Handle, MemberHandles) {
  const char bytes[] = "data";
  handle_ptr memory(mox_open_memory("image", nullptr, bytes, 4));
  mox_set_error(MOX_ERR_NONE);
  // A handle opened from memory cannot be an archive, so no member may be made from it.
  EXPECT_EQ(_mox_new_member_handle(memory.get()), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_MALFORMED_ARCHIVE);

  scratch_file file("!<arch>\n");
  // The target is named, so the member is expected to copy a cleared target_by_default.
  handle_ptr archive(mox_open_read(file.path(), "binary"));
  archive->hide_symbols = 1;
  mox* member = _mox_new_member_handle(archive.get());
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->containing_archive, archive.get());
  EXPECT_EQ(member->target, archive->target);
  EXPECT_EQ(member->io, archive->io);
  EXPECT_EQ(member->stream, nullptr) << "members of a file share the archive's stream through the cache";
  EXPECT_EQ(member->direction, MOX_DIR_READ);
  EXPECT_EQ(member->hide_symbols, 1u);
  EXPECT_EQ(member->target_by_default, 0u);
  // Closing the member skips the io close because the member shares its archive's stream.
  EXPECT_TRUE(mox_close(member));
  EXPECT_NE(archive->stream, nullptr) << "closing a member leaves its archive open";
}

// The block of a closed member's record may serve the next record, but only one that fits in it.
TEST(Handle, MemberRecordBlocksAreLargeEnough) {
  struct block_case {
    const char* name;
    std::uint64_t size;
  };
  // 200 is new; 100 reuses the 200-byte block; 300 frees that block for a new one; the second 300
  // reuses it.
  const block_case cases[] = {{"first", 200}, {"smaller", 100}, {"larger", 300}, {"the same", 300}};
  for (const block_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t block_size = 0;
    void* block = _mox_member_record_block(c.size, block_size);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(block_size, c.size);
    // The whole reported size is written, so a block_size larger than the real block would show as
    // an overrun under a memory checker.
    std::memset(block, 0xA5, block_size);  // the whole block is the record's to use
    auto* record = static_cast<mox_member_data*>(block);
    *record = {};
    record->block_size = block_size;
    // Deleting the holder returns the record to the spare slot for the next case.
    mox* holder = _mox_new_handle();
    ASSERT_NE(holder, nullptr);
    holder->member_data = record;
    _mox_delete_handle(holder);
  }
}

TEST(Handle, ThousandsOfOpensAndClosesLeaveNothingBehind) {
  scratch_file file("0123456789");
  const unsigned open_before = mox_cache_open_count();
  // Each open and close is repeated, and the open count must come back to where it started, so
  // every close takes its handle off the cache.
  for (int i = 0; i < 3000; ++i) {
    mox* h = mox_open_read(file.path(), nullptr);
    ASSERT_NE(h, nullptr);
    char buffer[4];
    ASSERT_EQ(mox_read(buffer, sizeof buffer, h), 4);
    ASSERT_TRUE(mox_close(h));
  }
  EXPECT_EQ(mox_cache_open_count(), open_before);
}

}  // namespace
}  // namespace libmox
