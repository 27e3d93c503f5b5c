// The member walk a program writes from the reference, over every archive in the fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/archive/archive.h"
#include "lib/core/recognise.h"

namespace libmox {
namespace {

std::filesystem::path fixtures() {
  const char* source = std::getenv("ZOT_SOURCE_DIR");
  return std::filesystem::path(source != nullptr ? source : ".") / "tests" / "fixtures";
}

struct walk {
  std::vector<std::string> members;
  bool complete = false;
  mox_error error = MOX_ERR_NONE;
};

// The loop as the reference of mox_archive_walk_next writes it, with use(member) recognising the
// member and noting its name.
walk documented_loop(mox* archive) {
  walk seen;
  mox* previous = nullptr;
  while (mox* member = mox_archive_walk_next(archive, previous)) {
    if (previous != nullptr) (void)mox_close(previous);
    seen.members.emplace_back(member->file_name);
    (void)mox_recognise(member, MOX_FORMAT_OBJECT);
    previous = member;
  }
  const bool complete = mox_get_error() == MOX_ERR_NO_MORE_MEMBERS;  // before the last close
  seen.error = mox_get_error();
  if (previous != nullptr) (void)mox_close(previous);
  seen.complete = complete;
  return seen;
}

walk library_walk(mox* archive) {
  walk seen;
  seen.complete = for_each_archive_member(archive, [&seen](mox* member) {
    seen.members.emplace_back(member->file_name);
    (void)mox_recognise(member, MOX_FORMAT_OBJECT);
  });
  seen.error = mox_get_error();
  return seen;
}

template <class Walk>
bool walk_file(const std::filesystem::path& path, Walk run, walk& seen) {
  mox* archive = mox_open_read(path.c_str(), nullptr);
  if (archive == nullptr) return false;
  const bool is_archive = mox_recognise(archive, MOX_FORMAT_ARCHIVE);
  if (is_archive) seen = run(archive);
  EXPECT_TRUE(mox_close(archive));
  return is_archive;
}

// A damaged member table that leads back to the member just walked (ar-thin-twice.a names one
// member twice) once made this loop close the member it was about to use. The walk closes each
// member once, stops there with "malformed archive", and agrees with the library's own walk on
// every archive; the sanitizer build watches the memory.
TEST(ArchiveWalk, DocumentedLoopOverEveryArchiveFixture) {
  std::vector<std::filesystem::path> archives;
  for (const auto& entry : std::filesystem::directory_iterator(fixtures()))
    if (entry.path().extension() == ".a") archives.push_back(entry.path());
  std::sort(archives.begin(), archives.end());
  ASSERT_GE(archives.size(), 29u);
  struct expectation {
    const char* file;
    std::size_t members;
    mox_error error;
  };
  const expectation expected[] = {
      {"ar-lib.a", 11, MOX_ERR_NO_MORE_MEMBERS},
      {"ar-thin-twice.a", 1, MOX_ERR_MALFORMED_ARCHIVE},
      {"ar-empty.a", 0, MOX_ERR_NO_MORE_MEMBERS},
      {"ar-nested.a", 2, MOX_ERR_NO_MORE_MEMBERS},
  };
  std::size_t checked = 0;
  for (const auto& path : archives) {
    SCOPED_TRACE(path.filename().string());
    walk documented;
    walk library;
    if (!walk_file(path, documented_loop, documented)) continue;
    ASSERT_TRUE(walk_file(path, library_walk, library));
    EXPECT_EQ(documented.members, library.members);
    EXPECT_EQ(documented.complete, library.complete);
    EXPECT_EQ(documented.error, library.error);
    EXPECT_EQ(documented.complete, documented.error == MOX_ERR_NO_MORE_MEMBERS);
    for (const expectation& e : expected) {
      if (path.filename() != e.file) continue;
      EXPECT_EQ(documented.members.size(), e.members);
      EXPECT_EQ(documented.error, e.error);
      ++checked;
    }
  }
  EXPECT_EQ(checked, std::size(expected));
}

}  // namespace
}  // namespace libmox
