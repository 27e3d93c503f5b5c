// Archives written by the library, read by llvm-ar and llvm-nm and linked by ld.lld.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/archive/archive.h"
#include "lib/core/bytes.h"
#include "lib/core/error.h"
#include "lib/core/output.h"

namespace libmox {
namespace {

// A scratch directory the test runs in; removed with what was written into it.
class scratch_cwd {
 public:
  // mkdtemp fills in the XXXXXX of this writable array in place; the old directory is saved before
  // the chdir so the destructor can return to it, and any failure aborts rather than let the test
  // write files elsewhere.
  scratch_cwd() {
    char name[] = "/tmp/mox-interop-XXXXXX";
    if (mkdtemp(name) == nullptr || getcwd(previous_, sizeof previous_) == nullptr || chdir(name) != 0) std::abort();
    path_ = name;
  }
  scratch_cwd(const scratch_cwd&) = delete;
  scratch_cwd& operator=(const scratch_cwd&) = delete;
  // Leaves the scratch directory before deleting it, so the shell removes a directory the process
  // is no longer in; the path is wrapped in single quotes for the shell.
  ~scratch_cwd() {
    if (chdir(previous_) != 0) std::abort();
    const std::string command = "rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) std::abort();
  }

 private:
  std::string path_;
  // Zero-filled until getcwd writes it; a working directory longer than this buffer makes getcwd
  // fail and the constructor abort.
  char previous_[4096] = {};
};

// Taken before the test moves into its scratch directory.
std::string fixture(const char* name) {
  // Resolves "<source>/tests/fixtures/<name>", where source is ZOT_SOURCE_DIR, else the current
  // directory, else "."; each test calls this before its scratch_cwd changes the directory, or the
  // fallback would point into the scratch directory.
  const char* source = std::getenv("ZOT_SOURCE_DIR");
  char here[4096];
  if (source == nullptr) source = getcwd(here, sizeof here);
  return std::string(source != nullptr ? source : ".") + "/tests/fixtures/" + name;
}

// Copies through the stream buffer in binary mode; the unnamed ofstream is flushed and closed at
// the end of the statement.
void copy_file(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream(to, std::ios::binary) << in.rdbuf();
}

// A file that cannot be opened reads as an empty string, which the wide-owner test checks for.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct run_result {
  int status;
  std::string output;
};

// Runs a shell command with its standard error joined to its output.
run_result run(const std::string& command) {
  // Status stays -1 with empty output when popen fails.
  run_result result{-1, {}};
  // Appending 2>&1 puts the tool's error messages into the output that failing expectations print.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  // Appends exactly the n bytes each fread returns, so output containing NUL bytes is kept whole;
  // the loop ends when fread returns 0.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) != 0;) result.output.append(buffer, n);
  // pclose gives the command's wait status, which is 0 only when the command exited with code 0.
  result.status = pclose(pipe);
  return result;
}

// A member whose status gives an owner and group too wide for their 6-byte fields.
struct wide_owner_member {
  std::string bytes;
  // Copies from position up to the smaller of size and the bytes left; for 10 bytes at position 8
  // with size 4 it returns 2, and at or past the end it returns 0.
  static std::int64_t read(mox*, void* stream, void* buffer, std::uint64_t size, std::int64_t position) {
    const auto& data = static_cast<wide_owner_member*>(stream)->bytes;
    const auto from = static_cast<std::size_t>(position);
    if (from >= data.size()) return 0;
    const std::size_t n = size < data.size() - from ? size : data.size() - from;
    std::memcpy(buffer, data.data() + from, n);
    return static_cast<std::int64_t>(n);
  }
  // Reports the data's length as size, mtime 0, an owner and group of eight digits each, and mode
  // 0100644, which the test expects listed as rw-r--r--.
  static int status(mox*, void* stream, mox_stat_info* info) {
    *info = {static_cast<std::int64_t>(static_cast<wide_owner_member*>(stream)->bytes.size()), 0, 12345678, 87654321,
             0100644};
    return 0;
  }
};

// Writes `members` into `path` with the given flags, with a symbol map when asked.
bool write_archive(const char* path, mox_flagword flags, bool map, const std::vector<mox*>& members) {
  mox* archive = mox_open_write(path, "elf32-avr");
  if (archive == nullptr) return false;
  // Adds to whatever flags mox_open_write set instead of replacing them.
  archive->flags |= flags | MOX_REPRODUCIBLE_OUTPUT;
  archive->has_symbol_map = map ? 1 : 0;
  // Once a step fails, the && skips the remaining adds, yet the archive is still closed below.
  bool ok = mox_set_format(archive, MOX_FORMAT_ARCHIVE);
  for (mox* member : members) ok = ok && mox_archive_add_member(archive, member);
  // mox_close is called first, so the archive is closed even when ok is already false.
  return mox_close(archive) && ok;
}

// Links the first object with the archive, asking for symbols that only the archive defines.
run_result link_with(const std::string& object, const char* archive, const std::vector<const char*>& symbols) {
  // Unresolved references in the fixture are ignored and the entry is set to 0, so the link
  // succeeds; each -u makes its symbol undefined, which makes ld.lld pull in the archive member
  // that defines it.
  std::string command = "ld.lld --unresolved-symbols=ignore-all -e 0 -o prog.elf";
  for (const char* symbol : symbols) command += std::string(" -u ") + symbol;
  command += " '" + object + "' " + archive;
  const run_result linked = run(command);
  // On a failed link the linker's own output is returned, so the test's failure message shows why.
  if (linked.status != 0) return linked;
  return run("llvm-nm prog.elf");
}

// With MOX_MEMBER_FULL_PATH the members keep their relative paths "in/c.o" and "in/sections.o",
// which llvm-ar, llvm-nm and ld.lld must all accept.
TEST(ArchiveInterop, WholePathsAreReadByTheLlvmTools) {
  const std::string first = fixture("avr-m328p.o");
  const std::string common = fixture("avr-common.o");
  const std::string sections = fixture("avr-sections.o");
  // The fixture paths are resolved above, before the working directory moves into the scratch
  // directory.
  scratch_cwd here;
  ASSERT_EQ(mkdir("in", 0700), 0);
  copy_file(common, "in/c.o");
  copy_file(sections, "in/sections.o");
  ASSERT_TRUE(write_archive("out.a", MOX_MEMBER_FULL_PATH, true,
                            {mox_open_read("in/c.o", nullptr), mox_open_read("in/sections.o", nullptr)}));

  // llvm-ar t prints one member name per line in archive order, so the output must match exactly.
  const run_result listed = run("llvm-ar t out.a");
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.output, "in/c.o\nin/sections.o\n");
  // With -A each symbol line starts with archive:member, which ties each symbol to the member that
  // defines it.
  const run_result symbols = run("llvm-nm -A out.a");
  EXPECT_EQ(symbols.status, 0) << symbols.output;
  EXPECT_NE(symbols.output.find("out.a:in/c.o: 00000000 T poll\n"), std::string::npos) << symbols.output;
  EXPECT_NE(symbols.output.find("out.a:in/sections.o: 00000000 T sum_samples\n"), std::string::npos)
      << symbols.output;
  const run_result linked = link_with(first, "out.a", {"poll", "sum_samples"});
  EXPECT_EQ(linked.status, 0) << linked.output;
  EXPECT_NE(linked.output.find(" T poll\n"), std::string::npos) << linked.output;
  EXPECT_NE(linked.output.find(" T sum_samples\n"), std::string::npos) << linked.output;
}

// The owner and group do not fit their header fields; llvm-ar tv must list them as 0/0 and the
// member must still link.
TEST(ArchiveInterop, WideOwnersAreReadByTheLlvmTools) {
  const std::string first = fixture("avr-m328p.o");
  // The bytes are read while the working directory is still the one fixture() falls back to.
  wide_owner_member source{file_bytes(fixture("avr-common.o"))};
  scratch_cwd here;
  ASSERT_FALSE(source.bytes.empty());
  mox* member = mox_open_callbacks("wide.o", "elf32-avr", &source, wide_owner_member::read, nullptr,
                                   wide_owner_member::status);
  // Written without flags and without a symbol map.
  ASSERT_TRUE(write_archive("out.a", MOX_NO_FLAGS, false, {member}));

  const run_result listed = run("llvm-ar tv out.a");
  EXPECT_EQ(listed.status, 0) << listed.output;
  // rfind from position 0 checks that the listing starts with the mode and the 0/0 owner.
  EXPECT_EQ(listed.output.rfind("rw-r--r-- 0/0", 0), 0u) << listed.output;
  EXPECT_NE(listed.output.find(" wide.o\n"), std::string::npos) << listed.output;
  const run_result linked = link_with(first, "out.a", {"poll"});
  EXPECT_EQ(linked.status, 0) << linked.output;
  EXPECT_NE(linked.output.find(" T poll\n"), std::string::npos) << linked.output;
}

}  // namespace
}  // namespace libmox
