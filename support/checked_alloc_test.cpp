// Tests of the checked allocators and of system error texts.
#include "support/checked_alloc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace libmox {
namespace {

// Far more than any machine has, and more than the sanitizer's allocator accepts, so each of these
// fails at once.
constexpr std::size_t huge = SIZE_MAX / 2;

// The message must start a line of its own after an empty one. Under the sanitizer, its allocator
// warns before the message, so the empty line may follow that warning instead of opening the output.
std::string oom_message(const std::string& prefix) {
  return "(^|\n)\n" + prefix + "out of memory allocating 9223372036854775807 bytes\n$";
}

struct failing_allocation {
  const char* name;
  std::function<void()> allocate;
};

TEST(CheckedAlloc, FailureWithoutProgramNameStartsWithEmptyLine) {
  // A fresh process, so that no other test has set the program name yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((void)checked_malloc(huge), testing::ExitedWithCode(1), oom_message(""));
}

TEST(CheckedAlloc, EveryAllocatorReportsFailureWithProgramName) {
  void* block = checked_malloc(16);
  const failing_allocation cases[] = {
      {"malloc", [] { (void)checked_malloc(huge); }},
      {"realloc of nothing", [] { (void)checked_realloc(nullptr, huge); }},
      {"realloc of a block", [block] { (void)checked_realloc(block, huge); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          set_oom_program_name("size");
          c.allocate();
        },
        testing::ExitedWithCode(1), oom_message("size: "));
  }
  std::free(block);
}

TEST(CheckedAlloc, EmptyProgramNameLeavesNoSeparator) {
  EXPECT_EXIT(
      {
        set_oom_program_name("");
        (void)checked_malloc(huge);
      },
      testing::ExitedWithCode(1), oom_message(""));
}

TEST(CheckedAlloc, ZeroSizeGivesUsableByte) {
  auto* block = static_cast<char*>(checked_malloc(0));
  block[0] = 'x';  // the sanitizer reports a write to a zero-byte block
  auto* resized = static_cast<char*>(checked_realloc(block, 0));
  EXPECT_EQ(resized[0], 'x');
  auto* fresh = static_cast<char*>(checked_realloc(nullptr, 0));
  fresh[0] = 'y';
  std::free(resized);
  std::free(fresh);
}

TEST(CheckedAlloc, ReallocKeepsContents) {
  auto* block = static_cast<char*>(checked_malloc(4));
  std::memcpy(block, "abc", 4);
  block = static_cast<char*>(checked_realloc(block, 1 << 20));
  EXPECT_STREQ(block, "abc");
  std::free(block);
}

TEST(CheckedAlloc, StrdupMakesIndependentCopy) {
  for (const char* text : {"", "a", "lib/x.a"}) {
    char* copy = checked_strdup(text);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    std::free(copy);
  }
}

TEST(SystemErrorText, KnownAndUnknownNumbers) {
  const struct {
    int number;
    const char* text;
  } cases[] = {
      {ENOENT, "No such file or directory"},
      {EISDIR, "Is a directory"},
      {9999, "undocumented error #9999"},
      {-1, "undocumented error #-1"},
      {-2147483647 - 1, "undocumented error #-2147483648"},
  };
  for (const auto& c : cases) EXPECT_STREQ(system_error_text(c.number), c.text) << c.number;
}

}  // namespace
}  // namespace libmox
