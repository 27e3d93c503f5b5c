// Tests of long member names (both table styles, BSD 4.4 names) and of thin and nested archives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/archive/archive_internal.h"
#include "lib/archive/archive_test_util.h"
#include "lib/core/bytes.h"
#include "lib/core/helpers.h"
#include "lib/elf/elf.h"

namespace libmox {
namespace {

using testing::ar_builder;
using testing::ar_fields;
using testing::handle_ptr;
using testing::open_archive;

// A directory of scratch files, removed with everything written into it.
class scratch_directory {
 public:
  // mkdtemp replaces the XXXXXX in `name` itself. Without a directory no test here can run, so
  // failure aborts.
  scratch_directory() {
    char name[] = "/tmp/mox-archive-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    path_ = name;
  }
  scratch_directory(const scratch_directory&) = delete;
  scratch_directory& operator=(const scratch_directory&) = delete;
  // Removal runs in reverse order of writing, so files go before the subdirectories made ahead of
  // them; the directory itself goes last. std::remove deletes empty directories on POSIX.
  ~scratch_directory() {
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) std::remove(it->c_str());
    std::remove(path_.c_str());
  }
  /// Writes `bytes` to `name` below the directory (making `name`'s directory first when asked).
  std::string write(const std::string& name, const std::string& bytes, const char* subdirectory = nullptr) {
    // A subdirectory is recorded only when this mkdir made it, so one already present is not
    // listed twice.
    if (subdirectory != nullptr) {
      const std::string dir = path_ + "/" + subdirectory;
      if (mkdir(dir.c_str(), 0700) == 0) files_.push_back(dir);
    }
    const std::string full = path_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when its path is returned.
    std::ofstream(full, std::ios::binary) << bytes;
    files_.push_back(full);
    return full;
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// The table member comes first, followed by one member of four data bytes whose header fields the
// caller gives.
std::string table_archive(const char* table_name, const std::string& table, const ar_fields& fields) {
  return ar_builder{}.member(table_name, table).member(fields, "abcd").bytes();
}

// The table "averyveryverylongname.o/\n" is 25 bytes, so "/25" starts at its end and is refused.
// In the backslash row, "x.o/\n" is 5 bytes, so "/5" finds "sub\dir\y.o", which is read back with
// slashes. With no '/' before the line feed, "first-long-name.o\n" is 18 bytes, so "/18" starts
// the second name.
TEST(LongNames, References) {
  struct row {
    const char* name;
    const char* table_name;
    std::string table;
    const char* field;
    const char* expected;  // null: no member
    const char* date = "0";
  };
  const std::string names = "averyveryverylongname.o/\n";
  const row rows[] = {
      {"first name", "//", names, "/0", "averyveryverylongname.o"},
      {"past the table", "//", names, "/999", nullptr},
      {"at the table's end", "//", names, "/25", nullptr},
      {"negative", "//", names, "/-1", nullptr},
      {"no number", "//", names, "/abc", nullptr},
      {"backslashes", "//", "x.o/\nsub\\dir\\y.o/\n", "/5", "sub/dir/y.o"},
      {"line feeds alone", "ARFILENAMES/", "first-long-name.o\nsecond-long-name.o\n", "/18", "second-long-name.o"},
      {"space-led reference", "//", names, " 0", "averyveryverylongname.o"},
      {"odd table", "//", "a-long-name-here.o/\n\n", "/0", "a-long-name-here.o"},
      // The number is read as the C library reads one, whatever field its digits reach.
      {"digits on into the date field", "//", names + "long-name-ten.o/\n", "/              2", "long-name-ten.o",
       "5"},
      {"blanks up to the date field", "//", names + "long-name-ten.o/\n", "/", "long-name-ten.o", "25"},
      {"a number in the date field past the table", "//", names, "/", nullptr, "25"},
  };
  // In the date rows, the name field "/" + 14 spaces + "2" and the date "5" read as 25. That is
  // where "long-name-ten.o" begins in the 25-byte-longer table, and past the end of the plain one.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    open_archive a(table_archive(r.table_name, r.table, {.name = r.field, .size = "4", .date = r.date}));
    ASSERT_TRUE(a.recognised);
    // The recorded size is the table's own length, odd or even; the even padding is not counted.
    EXPECT_EQ(archive_data_of(a.get())->long_names_size, r.table.size());
    // Cleared so that the check below sees only the error of this walk.
    mox_set_error(MOX_ERR_NONE);
    mox* member = mox_archive_next_member(a.get(), nullptr);
    if (r.expected == nullptr) {
      EXPECT_EQ(member, nullptr);
      EXPECT_EQ(mox_get_error(), MOX_ERR_MALFORMED_ARCHIVE);
      continue;
    }
    ASSERT_NE(member, nullptr);
    EXPECT_STREQ(member->file_name, r.expected);
    // The member's data begins behind the magic (8), the table header (60), the table rounded to
    // even, and its own header (60). Example: a 25-byte table gives 8 + 60 + 26 + 60 = 154.
    EXPECT_EQ(member->base_offset, 8 + 60 + round_up_even(r.table.size()) + 60);
  }
}

// Both tables claim more bytes than the file holds behind their header: 5000 against 5, and 7
// against 3. Recognition refuses the archive and leaves no format data behind.
TEST(LongNames, TableThatCannotBeReadRefusesTheArchive) {
  const std::string header = testing::ar_header({"//", "5000"});
  for (const std::string& bytes :
       {"!<arch>\n" + header + "short", "!<arch>\n" + testing::ar_header({"//", "7"}) + "abc"}) {
    testing::scratch_file file(bytes);
    handle_ptr h(mox_open_read(file.path(), "elf32-avr"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->target->recognise_as[MOX_FORMAT_ARCHIVE](h.get()), nullptr);
    EXPECT_EQ(mox_get_error(), MOX_ERR_WRONG_FORMAT);
    EXPECT_EQ(h->format_data, nullptr);
  }
}

// The table is read when a member first refers to it. One larger than the memory a handle may
// take stops the walk there with "memory exhausted"; one the file cannot hold refuses the archive
// at once, as reading it would.
TEST(LongNames, TableIsReadAtItsFirstUse) {
  // A table of MOX_MAX_POOL_REQUEST bytes fits in the file but not in the handle's pool. Writing
  // the member header past it grows the file, and the hole reads back as zeros.
  constexpr std::uint64_t table_size = MOX_MAX_POOL_REQUEST;
  const std::string member = testing::ar_header({"/0", "4"}) + "abcd";
  testing::scratch_file file("!<arch>\n" + testing::ar_header({"//", std::to_string(table_size)}));
  {
    std::FILE* f = std::fopen(file.path(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseeko(f, static_cast<off_t>(AR_MAGIC_SIZE + AR_HEADER_SIZE + table_size), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(member.data(), 1, member.size(), f), member.size());
    ASSERT_EQ(std::fclose(f), 0);
  }
  handle_ptr h(mox_open_read(file.path(), nullptr));
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(mox_recognise(h.get(), MOX_FORMAT_ARCHIVE));
  // Recognition recorded the table's size and position but did not read it.
  EXPECT_EQ(archive_data_of(h.get())->long_names, nullptr);
  EXPECT_EQ(archive_data_of(h.get())->long_names_size, table_size);
  // The member "/0" is the table's first use, so this is where loading fails.
  EXPECT_EQ(mox_archive_next_member(h.get(), nullptr), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_NO_MEMORY);

  // The file's size is known and holds 8 of the 100 table bytes claimed, so recognition fails
  // before any member is read.
  testing::scratch_file short_table("!<arch>\n" + testing::ar_header({"//", "100"}) + "name.o/\n");
  handle_ptr s(mox_open_read(short_table.path(), nullptr));
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(mox_recognise(s.get(), MOX_FORMAT_ARCHIVE));
}

// "#1/20" puts a 20-byte name in front of the data, and the size field of 120 covers both. That
// leaves 100 bytes of data, with the name counted as extra. The name is NUL-padded and read as a C
// string, and data starts at 8 + 60 + 20 = 88.
TEST(LongNames, Bsd44Names) {
  std::string name = "long-name.o";
  name.resize(20, '\0');
  const std::string data(100, 'd');
  open_archive a(ar_builder{}.member(ar_fields{"#1/20", "120"}, name + data).bytes());
  ASSERT_TRUE(a.recognised);
  mox* member = mox_archive_next_member(a.get(), nullptr);
  ASSERT_NE(member, nullptr);
  EXPECT_STREQ(member->file_name, "long-name.o");
  const auto* member_data = static_cast<const mox_member_data*>(member->member_data);
  EXPECT_EQ(member_data->parsed_size, 100u);
  EXPECT_EQ(member_data->extra_size, 20u);
  EXPECT_EQ(member->header_end, 8u + 60 + 20);
  EXPECT_EQ(member->base_offset, 8u + 60 + 20);
  char first = 0;
  ASSERT_EQ(mox_seek(member, 0, MOX_SEEK_SET), 0);
  ASSERT_EQ(mox_read(&first, 1, member), 1);
  EXPECT_EQ(first, 'd');
}

// The three faults are: a 50-byte name in a 20-byte member; a 900-byte name that fits the stated
// size of 1000 but not the file; and a 19-byte name with only 5 bytes present, where the short
// read ends the walk.
TEST(LongNames, Bsd44NameFaults) {
  struct row {
    const char* name;
    std::string bytes;
    mox_error error;
  };
  const row rows[] = {
      {"longer than the member", ar_builder{}.member(ar_fields{"#1/50", "20"}, std::string(20, 'n')).bytes(),
       MOX_ERR_MALFORMED_ARCHIVE},
      {"longer than the file", ar_builder{}.member(ar_fields{"#1/900", "1000"}, "n").bytes(),
       MOX_ERR_MALFORMED_ARCHIVE},
      {"name cut short", ar_builder{}.member(ar_fields{"#1/19", "30"}, "short", false).bytes(),
       MOX_ERR_NO_MORE_MEMBERS},
  };
  // Each damaged header follows a good member: a first member named like a BSD map is read by
  // the map check, which refuses the archive when its name is cut short.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // substr(8) drops the second builder's magic, so its member follows "a.o/" directly.
    open_archive a(ar_builder{}.member("a.o/", "abcd").raw(r.bytes.substr(8)).bytes());
    ASSERT_TRUE(a.recognised);
    mox* first = mox_archive_next_member(a.get(), nullptr);
    ASSERT_NE(first, nullptr);
    // Cleared after the good member so that the expected error comes from the damaged header
    // alone.
    mox_set_error(MOX_ERR_NONE);
    EXPECT_EQ(mox_archive_next_member(a.get(), first), nullptr);
    EXPECT_EQ(mox_get_error(), r.error);
  }
}

// A thin archive naming the paths through its long-name table, as archivers write them.
std::string thin_entries(const std::vector<std::string>& paths) {
  // Each path is written "path/\n" and referenced by its byte offset, as a written table would be.
  std::string table;
  std::vector<std::size_t> offsets;
  for (const std::string& p : paths) {
    offsets.push_back(table.size());
    table += p + "/\n";
  }
  ar_builder b(true);
  b.member("//", table);
  // Thin entries hold no data, so each is a 0-size header with nothing behind it.
  for (const std::size_t offset : offsets) b.member(ar_fields{"/" + std::to_string(offset), "0"}, "");
  return b.bytes();
}

// The archive sits in lib/, so the entry "x.o" resolves to lib/x.o beside it. An external member
// is read from offset 0, and its size limit is the 12 bytes of "object bytes".
TEST(ThinArchives, EntriesAreRelativeToTheArchive) {
  scratch_directory dir;
  const std::string object = dir.write("lib/x.o", "object bytes", "lib");
  const std::string archive = dir.write("lib/t.a", thin_entries({"x.o", object}));
  handle_ptr a(mox_open_read(archive.c_str(), nullptr));
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(mox_recognise(a.get(), MOX_FORMAT_ARCHIVE));
  mox* first = mox_archive_next_member(a.get(), nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(first->file_name), dir.path() + "/lib/x.o");
  EXPECT_EQ(first->base_offset, 0u);
  EXPECT_EQ(first->containing_archive, a.get());
  EXPECT_EQ(mox_file_size_limit(first), 12u);
  // An absolute entry is opened unchanged.
  mox* second = mox_archive_next_member(a.get(), first);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::string(second->file_name), object);
  // Thin headers carry no data, so the second header ends one header length (60) after the first.
  EXPECT_EQ(second->header_end, first->header_end + 60);
  EXPECT_EQ(mox_archive_next_member(a.get(), second), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_NO_MORE_MEMBERS);
}

// Archive names keep the Windows rules: a backslash ends the directory part as a slash does.
TEST(ThinArchives, BackslashEndsTheArchiveDirectory) {
  // On POSIX the backslashes are ordinary characters in the file names. The directory part of
  // "lib\t.a" still ends at the backslash, so "x.o" resolves to the file "lib\x.o".
  scratch_directory dir;
  const std::string object = dir.write("lib\\x.o", "object bytes");
  const std::string archive = dir.write("lib\\t.a", thin_entries({"x.o"}));
  handle_ptr a(mox_open_read(archive.c_str(), nullptr));
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(mox_recognise(a.get(), MOX_FORMAT_ARCHIVE));
  mox* member = mox_archive_next_member(a.get(), nullptr);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(std::string(member->file_name), object);
}

TEST(ThinArchives, MissingEntryGivesTheOpenersError) {
  scratch_directory dir;
  const std::string archive = dir.write("t.a", thin_entries({"missing.o"}));
  handle_ptr a(mox_open_read(archive.c_str(), nullptr));
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(mox_recognise(a.get(), MOX_FORMAT_ARCHIVE));
  // The failed open's system-call error is passed on rather than turned into "malformed archive".
  EXPECT_EQ(mox_archive_next_member(a.get(), nullptr), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_SYSTEM_CALL);
}

// A thin archive whose entries point into the named archive at the given header positions.
std::string nested_entries(const std::string& nested, const std::vector<std::uint64_t>& origins) {
  // One table entry names the nested archive, and each member refers to offset 0 with a header
  // position after ':'.
  ar_builder b(true);
  b.member("//", nested + "/\n");
  for (const std::uint64_t origin : origins) b.member(ar_fields{"/0:" + std::to_string(origin), "0"}, "");
  return b.bytes();
}

// In inner.a, a.o's header is at 8 and b.o's at 8 + 60 + 4 = 72. Both entries name inner.a, so the
// list of nested archives holds it once.
TEST(ThinArchives, NestedArchiveIsOpenedOnce) {
  scratch_directory dir;
  const std::string inner = ar_builder{}.member("a.o/", "aaaa").member("b.o/", "bb").bytes();
  dir.write("inner.a", inner);
  const std::string archive = dir.write("t.a", nested_entries("inner.a", {8, 8 + 60 + 4}));
  handle_ptr a(mox_open_read(archive.c_str(), nullptr));
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(mox_recognise(a.get(), MOX_FORMAT_ARCHIVE));
  mox* first = mox_archive_next_member(a.get(), nullptr);
  ASSERT_NE(first, nullptr);
  mox* second = mox_archive_next_member(a.get(), first);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(first->file_name, "a.o");
  EXPECT_STREQ(second->file_name, "b.o");
  mox* nested = a.get()->nested_archives;
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->next_written_member, nullptr);
  EXPECT_EQ(first->containing_archive, nested);
  EXPECT_EQ(nested->containing_archive, a.get());
  // The members' positions follow the thin archive, where the walk goes on.
  EXPECT_EQ(second->header_end, 8u + 60 + 10 + 60 + 60);
  EXPECT_EQ(mox_archive_next_member(a.get(), second), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_NO_MORE_MEMBERS);
}

// A position too long for the name field runs on into the date field, as "%-ld" writes it.
TEST(ThinArchives, NestedPositionRunsIntoTheDateField) {
  scratch_directory dir;
  ar_builder inner;
  inner.member("a.o/", "aaaa");
  // Enough members that the wanted one lies at a position of several digits.
  for (int i = 0; i < 200; ++i) inner.member("pad.o/", std::string(1000, 'p'));
  const std::size_t position = inner.size();
  inner.member("far.o/", "ff");
  dir.write("averyveryverylongnestedname.a", inner.bytes());
  const std::string digits = std::to_string(position);
  ASSERT_EQ(digits.size(), 6u);
  // "/0:" and the position's first digits fill the name field; the rest opens the date field.
  ar_builder b(true);
  b.member("//", "averyveryverylongnestedname.a/\n");
  // "/0:", 11 spaces and "21" fill the 16-byte name field, and the date field holds "2072". The
  // number after ':' skips the spaces and reads on across the field boundary to 212072.
  b.member(ar_fields{.name = "/0:" + std::string(11, ' ') + digits.substr(0, 2), .size = "0",
                     .date = digits.substr(2)},
           "");
  // The second entry points back at a.o, in the nested archive already opened.
  b.member(ar_fields{.name = "/0:8", .size = "0"}, "");
  const std::string archive = dir.write("t.a", b.bytes());
  handle_ptr a(mox_open_read(archive.c_str(), nullptr));
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(mox_recognise(a.get(), MOX_FORMAT_ARCHIVE));
  mox* first = mox_archive_next_member(a.get(), nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->file_name, "far.o");
  mox* second = mox_archive_next_member(a.get(), first);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->file_name, "a.o");
}

TEST(ThinArchives, ArchivesThatContainThemselvesAreMalformed) {
  scratch_directory dir;
  // Entry headers sit behind the table: 8 + 60 + the table's even size.
  const auto entry_of = [](const std::string& target) { return 8 + 60 + round_up_even(target.size() + 2); };
  dir.write("a.a", nested_entries("b.a", {entry_of("b.a")}));
  dir.write("b.a", nested_entries("a.a", {entry_of("a.a")}));
  dir.write("self.a", nested_entries("./self.a", {entry_of("./self.a")}));
  dir.write("direct.a", nested_entries("direct.a", {entry_of("direct.a")}));
  // a.a reaches itself through b.a, self.a through a "./" path, and direct.a at once. Each is
  // refused as malformed on its first member.
  for (const char* name : {"a.a", "self.a", "direct.a"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.path() + "/" + name;
    handle_ptr a(mox_open_read(path.c_str(), nullptr));
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(mox_recognise(a.get(), MOX_FORMAT_ARCHIVE));
    // Cleared so that the expected error is known to come from this walk.
    mox_set_error(MOX_ERR_NONE);
    EXPECT_EQ(mox_archive_next_member(a.get(), nullptr), nullptr);
    EXPECT_EQ(mox_get_error(), MOX_ERR_MALFORMED_ARCHIVE);
  }
}

// Runs in the given directory and goes back to the previous one at the end of the scope.
class working_directory {
 public:
  explicit working_directory(const std::string& path) {
    // The previous directory goes into a fixed 4096-byte buffer. A failure on either call aborts,
    // because the relative paths below would then point elsewhere.
    if (getcwd(previous_, sizeof previous_) == nullptr || chdir(path.c_str()) != 0) std::abort();
  }
  working_directory(const working_directory&) = delete;
  working_directory& operator=(const working_directory&) = delete;
  ~working_directory() {
    if (chdir(previous_) != 0) std::abort();
  }

 private:
  char previous_[4096] = {};
};

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses make the first argument an expression, so the line is not parsed as a
  // function declaration.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A written thin archive names its members through the table, relative to its own directory when
// both paths are relative, and as they are when one is absolute.
TEST(ThinArchives, WrittenEntriesAreReadBack) {
  // The archive is lib/t.a. "lib/x.o" shares its "lib/" and is written "x.o". The absolute path
  // stays as it is. "other/z.o" shares nothing and needs one "../" for lib.
  scratch_directory dir;
  dir.write("lib/x.o", "object bytes", "lib");
  dir.write("other/z.o", "other bytes", "other");
  const std::string absolute = dir.write("y.o", "more bytes");
  working_directory here(dir.path());
  mox* archive = mox_open_write("lib/t.a", "elf32-avr");
  ASSERT_NE(archive, nullptr);
  // Set before the format, so the archive is written with the "!<thin>\n" magic and no member
  // data.
  archive->thin_archive = 1;
  ASSERT_TRUE(mox_set_format(archive, MOX_FORMAT_ARCHIVE));
  ASSERT_TRUE(mox_archive_add_member(archive, mox_open_read("lib/x.o", "elf32-avr")));
  ASSERT_TRUE(mox_archive_add_member(archive, mox_open_read(absolute.c_str(), "elf32-avr")));
  ASSERT_TRUE(mox_archive_add_member(archive, mox_open_read("other/z.o", "elf32-avr")));
  ASSERT_TRUE(mox_close(archive));

  const std::string bytes = file_bytes("lib/t.a");
  const std::string table = "x.o/\n" + absolute + "/\n../other/z.o/\n";
  EXPECT_EQ(bytes.substr(0, 8), "!<thin>\n");
  EXPECT_EQ(bytes.substr(8 + 60, table.size()), table);
  // The file holds the magic, the table header, the even table, and three headers with no data
  // behind them.
  EXPECT_EQ(bytes.size(), 8 + 60 + round_up_even(table.size()) + 3 * 60);

  handle_ptr h(mox_open_read("lib/t.a", nullptr));
  ASSERT_TRUE(mox_recognise(h.get(), MOX_FORMAT_ARCHIVE));
  mox* first = mox_archive_next_member(h.get(), nullptr);
  ASSERT_NE(first, nullptr);
  // Entries are joined to the archive's directory without folding "..", so the third member reads
  // back as "lib/../other/z.o".
  EXPECT_STREQ(first->file_name, "lib/x.o");
  mox* second = mox_archive_next_member(h.get(), first);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::string(second->file_name), absolute);
  mox* third = mox_archive_next_member(h.get(), second);
  ASSERT_NE(third, nullptr);
  EXPECT_STREQ(third->file_name, "lib/../other/z.o");
  EXPECT_EQ(mox_archive_next_member(h.get(), third), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_NO_MORE_MEMBERS);
}

// Members of a normal archive put into a thin archive are written as the archive's path and each
// member's header position; consecutive members of one archive share its table entry.
TEST(ThinArchives, WrittenMembersOfANormalArchiveAreReadBack) {
  scratch_directory dir;
  // In inner.a, a.o's header is at 8 and b.o's at 8 + 60 + 4 = 72.
  const std::string inner = ar_builder{}.member("a.o", "abcd").member("b.o", "xyz").bytes();
  dir.write("inner.a", inner);
  dir.write("c.o", "file bytes");
  // The empty file only makes lib/ exist, so the archive can be created there.
  dir.write("lib/keep", "", "lib");
  working_directory here(dir.path());
  handle_ptr source(mox_open_read("inner.a", nullptr));
  ASSERT_TRUE(mox_recognise(source.get(), MOX_FORMAT_ARCHIVE));
  mox* a = mox_archive_next_member(source.get(), nullptr);
  ASSERT_NE(a, nullptr);
  mox* b = mox_archive_next_member(source.get(), a);
  ASSERT_NE(b, nullptr);

  mox* archive = mox_open_write("lib/t.a", "elf32-avr");
  ASSERT_NE(archive, nullptr);
  archive->thin_archive = 1;
  ASSERT_TRUE(mox_set_format(archive, MOX_FORMAT_ARCHIVE));
  for (mox* member : {a, b, mox_open_read("c.o", "elf32-avr")}) ASSERT_TRUE(mox_archive_add_member(archive, member));
  ASSERT_TRUE(mox_close(archive));

  const std::string bytes = file_bytes("lib/t.a");
  // a.o and b.o share the entry "../inner.a/" at offset 0. "../c.o/" begins at offset 12, and the
  // 20-byte table needs no padding.
  const std::string table = "../inner.a/\n../c.o/\n";
  ASSERT_EQ(bytes.size(), 8 + 60 + table.size() + 3 * 60);
  EXPECT_EQ(bytes.substr(8 + 60, table.size()), table);
  const std::size_t first = 8 + 60 + table.size();
  const char* const names[] = {"/0:8            ", "/0:72           ", "/12             "};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(bytes.substr(first + 60 * i, 16), names[i]) << i;

  handle_ptr h(mox_open_read("lib/t.a", nullptr));
  ASSERT_TRUE(mox_recognise(h.get(), MOX_FORMAT_ARCHIVE));
  const struct {
    const char* name;
    std::string bytes;
  } expected[] = {{"a.o", "abcd"}, {"b.o", "xyz"}, {"lib/../c.o", "file bytes"}};
  std::size_t seen = 0;
  // The callback reads each member's bytes, so nested members are read through inner.a.
  const bool walked = for_each_archive_member(h.get(), [&](mox* member) {
    ASSERT_LT(seen, std::size(expected));
    EXPECT_STREQ(member->file_name, expected[seen].name);
    std::string read(expected[seen].bytes.size(), '\0');
    EXPECT_TRUE(mox_read_at(member, 0, read.data(), read.size()));
    EXPECT_EQ(read, expected[seen].bytes);
    ++seen;
  });
  EXPECT_TRUE(walked);
  EXPECT_EQ(seen, std::size(expected));
}

// A header position with more digits than the name field holds runs on into the date field, whose
// own digits are blanked.
TEST(ThinArchives, LongPositionsRunOnIntoTheDateField) {
  // Handles are built by hand, with no file behind them. member_data's extra size is 0, so the
  // source header position is base_offset − 60 = 12345678901234, fourteen digits.
  handle_ptr source(_mox_new_handle());
  ASSERT_NE(mox_set_file_name(source.get(), "big.a"), nullptr);
  handle_ptr member(_mox_new_handle());
  std::array<std::uint8_t, AR_HEADER_SIZE> header;
  const std::string text = testing::ar_header({"x.o/", "4", "`\n", "1700000000"});
  std::memcpy(header.data(), text.data(), header.size());
  member->member_data = new_member_data(header, 4, 0);
  ASSERT_NE(member->member_data, nullptr);
  member->containing_archive = source.get();
  member->base_offset = 12345678901234 + AR_HEADER_SIZE;

  handle_ptr archive(_mox_new_handle());
  // The target supplies the pad character written in front of the offset.
  archive->target = &elf32_avr_vec;
  archive->thin_archive = 1;
  ASSERT_NE(mox_set_file_name(archive.get(), "t.a"), nullptr);
  archive->first_written_member = member.get();
  char* table = nullptr;
  mox_size_type size = 0;
  const char* name = nullptr;
  ASSERT_TRUE(archive_build_long_name_table(archive.get(), &table, &size, &name));
  EXPECT_EQ(std::string(table, size), "big.a/\n");
  mox_heap_free(table);
  const auto* written = reinterpret_cast<const char*>(static_cast<mox_member_data*>(member->member_data) + 1);
  // "/0:" and 14 digits make 17 characters, one past the name field. The date 1700000000 is
  // therefore blanked, and 28 bytes cover both fields.
  EXPECT_EQ(std::string(written, 28), "/0:12345678901234           ");
  // The hand-made links are cut before the three handles are destroyed at the end of the scope.
  archive->first_written_member = nullptr;
  member->containing_archive = nullptr;
}

}  // namespace
}  // namespace libmox
