// Tests of error codes and texts, input errors, printing, the program name, initialisation and lock hooks.
#include "lib/core/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "lib/core/diag.h"
#include "lib/core/handle.h"
#include "lib/core/core_test_util.h"

namespace libmox {
namespace {

using testing::handle_ptr;
using testing::named_handle;

// Codes 22, 23 and 1000 fall outside the known set, and each of them gets the same placeholder
// text instead of failing.
TEST(ErrorText, FixedMessagesAndOutOfRangeCodes) {
  const struct {
    std::uint32_t code;
    const char* text;
  } cases[] = {
      {0, "no error"},
      {2, "invalid mox target"},
      {3, "file in wrong format"},
      {8, "archive has no index; run ranlib to add one"},
      {12, "file format not recognized"},
      {17, "bad value"},
      {18, "file truncated"},
      {20, "sorry, cannot handle this file"},
      {22, "#<invalid error code>"},
      {23, "#<invalid error code>"},
      {1000, "#<invalid error code>"},
  };
  // The cast lets numbers outside the enumeration reach mox_error_text, and streaming the raw code
  // makes a failure show which case broke.
  for (const auto& c : cases) EXPECT_STREQ(mox_error_text(static_cast<mox_error>(c.code)), c.text) << c.code;
}

TEST(ErrorText, SystemCallFollowsErrnoWhenAsked) {
  for (int number : {ENOENT, EACCES, EISDIR}) {
    const std::string expected = std::strerror(number);
    // errno is set just before the call because the system-call text follows errno when it is
    // read; it is not stored when the code was set.
    errno = number;
    EXPECT_EQ(mox_error_text(MOX_ERR_SYSTEM_CALL), expected) << number;
  }
}

TEST(InputError, FormatsTheNameAndIsReplacedOnlyByAnother) {
  // Initialising first puts the thread's error state in a known place before any input error is
  // recorded.
  ASSERT_EQ(mox_init_library(), MOX_ABI_VERSION);
  handle_ptr member = named_handle("m.o");
  handle_ptr other = named_handle("lib.a");
  ASSERT_TRUE(member && other);

  mox_set_input_error(member.get(), MOX_ERR_FILE_TRUNCATED);
  // An input error records the reading-input code; the cause given shows up only in the text,
  // together with the handle's name.
  EXPECT_EQ(mox_get_error(), MOX_ERR_READING_INPUT);
  EXPECT_STREQ(mox_error_text(MOX_ERR_READING_INPUT), "error reading m.o: file truncated");

  mox_set_input_error(other.get(), MOX_ERR_MALFORMED_ARCHIVE);
  EXPECT_STREQ(mox_error_text(MOX_ERR_READING_INPUT), "error reading lib.a: malformed archive");

  // Another code does not release the text.
  mox_set_error(MOX_ERR_BAD_VALUE);
  EXPECT_EQ(mox_get_error(), MOX_ERR_BAD_VALUE);
  EXPECT_STREQ(mox_error_text(MOX_ERR_READING_INPUT), "error reading lib.a: malformed archive");

  // errno is set before the input error so the system-call cause has ENOENT to describe.
  errno = ENOENT;
  const std::string missing = std::strerror(ENOENT);
  mox_set_input_error(member.get(), MOX_ERR_SYSTEM_CALL);
  EXPECT_EQ(std::string(mox_error_text(MOX_ERR_READING_INPUT)), "error reading m.o: " + missing);

  // The text names the handle; it outlives the handle.
  member.reset();
  EXPECT_EQ(std::string(mox_error_text(MOX_ERR_READING_INPUT)), "error reading m.o: " + missing);
  // Initialising again clears the code back to none, so later tests on this thread start clean.
  ASSERT_EQ(mox_init_library(), MOX_ABI_VERSION);
  EXPECT_EQ(mox_get_error(), MOX_ERR_NONE);
}

TEST(PrintError, PrefixOnlyWhenGiven) {
  const struct {
    const char* prefix;
    const char* expected;
  } cases[] = {{"size", "size: bad value\n"}, {"", "bad value\n"}, {nullptr, "bad value\n"}};
  for (const auto& c : cases) {
    mox_set_error(MOX_ERR_BAD_VALUE);
    // The capture collects what mox_print_error writes to standard error, so the whole line can be
    // compared.
    testing::captured_stderr captured;
    mox_print_error(c.prefix);
    EXPECT_EQ(captured.take(), c.expected);
  }
}

TEST(ProgramName, MoxUntilSet) {
  // Null puts back the default name, which the next check expects to be "MOX".
  mox_set_program_name(nullptr);
  EXPECT_STREQ(_mox_program_name(), "MOX");
  const char* name = "avr-size";
  mox_set_program_name(name);
  EXPECT_EQ(_mox_program_name(), name);  // the pointer itself, not a copy
  mox_set_program_name(nullptr);
}

TEST(ErrorState, EachThreadHasItsOwn) {
  mox_set_error(MOX_ERR_BAD_VALUE);
  // seen starts at a code the thread should never report, so the check below proves the thread
  // stored its own value.
  mox_error seen = MOX_ERR_CANNOT_HANDLE;
  std::thread([&seen] {
    seen = mox_get_error();
    mox_set_error(MOX_ERR_NO_MEMORY);
  }).join();
  EXPECT_EQ(seen, MOX_ERR_NONE);
  EXPECT_EQ(mox_get_error(), MOX_ERR_BAD_VALUE);
}

TEST(Locks, AlwaysSucceed) {
  // Three acquires in a row all succeed before any release, so the hooks do not block on nesting.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(mox_acquire_lock());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(mox_release_lock());
}

TEST(ErrorDeath, CodesOutOfRangeAreInternalErrors) {
  mox_set_program_name("size");
  // mox_set_error given the reading-input code ends the child process with status 1, and the
  // message starts with the program name set just above.
  EXPECT_EXIT(mox_set_error(MOX_ERR_READING_INPUT), ::testing::ExitedWithCode(1),
              "^size: MOX \\(ZOT tools\\) 1\\.0\\.0 internal error, aborting at error\\.cpp:[0-9]+ in mox_set_error\n"
              "Please report this bug\\.\n$");
  handle_ptr h = named_handle("x.o");
  ASSERT_NE(h, nullptr);
  // This pattern is not anchored at its start and checks only the function name and the last line.
  EXPECT_EXIT(mox_set_input_error(h.get(), MOX_ERR_INVALID_CODE), ::testing::ExitedWithCode(1),
              "in mox_set_input_error\nPlease report this bug\\.\n$");
  // The default name is put back for the tests that follow.
  mox_set_program_name(nullptr);
}

}  // namespace
}  // namespace libmox
