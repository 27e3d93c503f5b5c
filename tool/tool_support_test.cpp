// Tests of the tool's message routines, target listing and input file check.
#include "tool/tool_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/core/core_test_util.h"
#include "lib/mox.h"

using namespace libmox;

namespace {

// Collects only what tool_library_warning writes to standard error during this call, so each case
// is compared on its own.
std::string library_warning_text(const char* text) {
  libmox::testing::captured_stderr captured;
  tool_library_warning(text);
  return captured.take();
}

// Each case sets the library's error code first. The expected text is the program name, then the
// given text and a colon when present, then the message for that code; MOX_ERR_NONE reads as
// "cause of error unknown".
TEST(ToolLibraryWarning, MessageForms) {
  struct warning_case {
    mox_error code;
    const char* text;
    const char* expected;
  };
  const warning_case cases[] = {
      {MOX_ERR_NONE, "x.o", "prog: x.o: cause of error unknown\n"},
      {MOX_ERR_NONE, nullptr, "prog: cause of error unknown\n"},
      {MOX_ERR_FORMAT_NOT_RECOGNIZED, "dir/x.o", "prog: dir/x.o: file format not recognized\n"},
      {MOX_ERR_MALFORMED_ARCHIVE, nullptr, "prog: malformed archive\n"},
  };
  program_name = "prog";
  for (const warning_case& c : cases) {
    mox_set_error(c.code);
    EXPECT_EQ(library_warning_text(c.text), c.expected) << "code " << c.code;
  }
  // Restores "size", the prefix the later tests expect in their messages.
  program_name = "size";
}

TEST(ToolFatal, EndsWithStatusOne) {
  // EXPECT_EXIT runs the call in a child process, and the anchored pattern requires exactly this
  // one line on standard error with exit status 1.
  EXPECT_EXIT(tool_fatal("fatal error: %s %d", "number", 7), ::testing::ExitedWithCode(1),
              "^size: fatal error: number 7\n$");
  EXPECT_EXIT(
      {
        mox_set_error(MOX_ERR_NO_SYMBOLS);
        tool_library_fatal("s.o");
      },
      ::testing::ExitedWithCode(1), "^size: s.o: no symbols\n$");
}

// A null name gives the capitalized "Supported targets:" heading; a given name is used as a
// "name:" prefix with a lowercase heading.
TEST(PrintSupportedTargets, WithAndWithoutName) {
  struct listing_case {
    const char* name;
    const char* expected;
  };
  const listing_case cases[] = {
      {nullptr,
       "Supported targets: elf32-avr elf32-little elf32-big srec symbolsrec verilog tekhex binary ihex plugin\n"},
      {"./size",
       "./size: supported targets: elf32-avr elf32-little elf32-big srec symbolsrec verilog tekhex binary ihex "
       "plugin\n"},
  };
  for (const listing_case& c : cases) {
    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    print_supported_targets(c.name, stream);
    // The listing is written to a temporary file, so the stream is rewound before the line is read
    // back.
    std::rewind(stream);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
    EXPECT_STREQ(line, c.expected);
    std::fclose(stream);
  }
}

// The result is what the driver acts on: only a positive size lets a file be opened.
TEST(CheckInputFile, ResultAndWarning) {
  struct check_case {
    const char* name;
    const char* contents;  // null: do not create the file
    std::int64_t expected;
    const char* warning;
  };
  const check_case cases[] = {
      {"six.bin", "hello\n", 6, ""},
      {"empty.bin", "", -1, ""},
      {"absent.bin", nullptr, -1, "size: 'absent.bin': No such file\n"},
  };
  char directory[] = "/tmp/size-check-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  // Relative case names resolve inside the new directory; the test moves back to "/" before
  // removing it.
  ASSERT_EQ(chdir(directory), 0);
  for (const check_case& c : cases) {
    if (c.contents != nullptr) {
      std::FILE* file = std::fopen(c.name, "wb");
      ASSERT_NE(file, nullptr);
      std::fputs(c.contents, file);
      std::fclose(file);
    }
    libmox::testing::captured_stderr captured;
    EXPECT_EQ(check_input_file(c.name), c.expected) << c.name;
    EXPECT_EQ(captured.take(), c.warning) << c.name;
    // Deleting each created file leaves the directory empty, so the rmdir at the end can remove
    // it.
    if (c.contents != nullptr) unlink(c.name);
  }
  EXPECT_EQ(check_input_file(nullptr), -1);
  ASSERT_EQ(chdir("/"), 0);
  rmdir(directory);
}

}  // namespace
