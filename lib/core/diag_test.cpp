// Tests of the diagnostic formatter, the standard-error handler, capture during recognition and fatal errors.
#include "lib/core/diag.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/handle.h"
#include "lib/core/core_test_util.h"
#include "lib/core/section.h"
#include "lib/core/registry.h"
#include "lib/core/target.h"

namespace libmox {
namespace {

using testing::handle_ptr;
using testing::named_handle;

// Makes a member handle of `archive` and names it; gives back null when the handle cannot be made
// or `mox_set_file_name` returns null, so callers check one pointer for both failures.
handle_ptr named_member(mox* archive, const char* name) {
  handle_ptr h(_mox_new_member_handle(archive));
  if (h != nullptr && mox_set_file_name(h.get(), name) == nullptr) h.reset();
  return h;
}

// The attribute lets the compiler check each call's arguments, from the third on, against the
// sub-format in the second, the way printf calls are checked.
int string_print(void* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int string_print(void* stream, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::array<char, 4096> piece{};
  // Each piece is formatted into a 4096-byte buffer. A longer piece is cut in the string, but `n`
  // still reports its full length. A negative `n` appends nothing and is passed back to
  // `_mox_doprnt` as -1.
  const int n = std::vsnprintf(piece.data(), piece.size(), format, ap);
  va_end(ap);
  if (n > 0) static_cast<std::string*>(stream)->append(piece.data());
  return n;
}

// Scans and prints like the handlers do, into a string. Deliberately unchecked by the format
// checker, so that malformed formats can reach the formatter.
std::string formatted(const char* format, ...) {
  // The nine slots start zeroed. Scanning must come first because `ap` can be walked only once,
  // and `_mox_doprnt` reads only the slots, never `ap`.
  std::array<mox_format_arg, MOX_MAX_FORMAT_ARGS> args{};
  va_list ap;
  va_start(ap, format);
  _mox_doprnt_scan(format, ap, args.data());
  va_end(ap);
  std::string out;
  // `out` travels as the opaque stream, and `string_print` casts it back to append each printed
  // piece.
  _mox_doprnt(string_print, &out, format, args.data());
  return out;
}

// These expectations fix the formatter's rules. A negative star width still pads on the left: -5
// puts four spaces before 3. "%hd" keeps the value as a short, so 65537 becomes 65537 - 65536 = 1.
// "%Lx" prints a long long.
TEST(Doprnt, ConversionsPositionsAndStars) {
  const struct {
    const char* name;
    std::string actual;
    const char* expected;
  } cases[] = {
      {"positions", formatted("%2$s %1$s", "a", "b"), "b a"},
      {"negative star width", formatted("%*d|", -5, 3), "    3|"},
      {"minus flag with star", formatted("%-*d|", 5, 3), "3    |"},
      {"positioned star", formatted("%1$*2$d|", 3, -4), "   3|"},
      {"star precision", formatted("%.*s", 2, "abcdef"), "ab"},
      {"llx", formatted("%llx", 0x123456789abcdefLL), "123456789abcdef"},
      {"Lx", formatted("%Lx", 0xfedcba9876543210ULL), "fedcba9876543210"},
      {"lx", formatted("%lx", 0xfffffffffL), "fffffffff"},
      {"hd truncates", formatted("%hd", 65537), "1"},
      {"flags kept", formatted("%+05d %#x", 42, 255), "+0042 0xff"},
      {"percent", formatted("100%% %d%%", 7), "100% 7%"},
      {"double", formatted("%5.2f", 3.14159), " 3.14"},
      {"lf is a double", formatted("%.1lf", 2.5), "2.5"},
      {"long double", formatted("%.2Lf", 1.25L), "1.25"},
      {"character", formatted("[%c]", 'x'), "[x]"},
      {"null text", formatted("%s", static_cast<const char*>(nullptr)), "(null)"},
      {"text only", formatted("no directives"), "no directives"},
      {"nine arguments", formatted("%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9), "123456789"},
  };
  // The case name is streamed into the failure message, so a failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// %pB prints "archive(member)" for a member of an ordinary archive. For a member of a thin archive
// it prints only the member's own path, and for a file outside any archive it prints the file's
// name.
TEST(Doprnt, HandlesShowTheirArchive) {
  handle_ptr archive = named_handle("lib.a");
  handle_ptr thin = named_handle("thin.a");
  handle_ptr plain = named_handle("plain.o");
  ASSERT_TRUE(archive && thin && plain);
  // With this flag set, the member's name "dir/t.o" is printed alone rather than inside
  // "thin.a(...)".
  thin->thin_archive = 1;
  handle_ptr member = named_member(archive.get(), "m.o");
  handle_ptr thin_member = named_member(thin.get(), "dir/t.o");
  ASSERT_TRUE(member && thin_member);
  const struct {
    const char* name;
    std::string actual;
    const char* expected;
  } cases[] = {
      {"member", formatted("%pB: x", static_cast<void*>(member.get())), "lib.a(m.o): x"},
      {"thin member", formatted("%pB: x", static_cast<void*>(thin_member.get())), "dir/t.o: x"},
      {"plain file", formatted("%pB: x", static_cast<void*>(plain.get())), "plain.o: x"},
      {"archive itself", formatted("%pB", static_cast<void*>(archive.get())), "lib.a"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// The per-section record of a format with groups starts with the group link.
struct grouped_section_data {
  mox_group_link link;
  int format_private;
};

TEST(Doprnt, ElfGroupMembersShowTheirGroup) {
  handle_ptr elf = named_handle("g.o");
  handle_ptr text = named_handle("g.hex");
  ASSERT_TRUE(elf && text);
  // Each handle needs a target so that %pA can tell whether a section belongs to an ELF format,
  // whose data it reads as a group link.
  elf->target = mox_select_target("elf32-avr", nullptr);
  text->target = mox_select_target("ihex", nullptr);
  ASSERT_TRUE(elf->target && text->target);
  mox_section* group = mox_section_create(elf.get(), ".group", MOX_SEC_GROUP);
  mox_section* member = mox_section_create(elf.get(), ".text.f", MOX_SEC_CODE);
  mox_section* loner = mox_section_create(elf.get(), ".text", MOX_SEC_CODE);
  mox_section* foreign = mox_section_create(text.get(), ".sec1", MOX_SEC_CODE);
  ASSERT_TRUE(group && member && loner && foreign);
  // The group and its member point at each other with the same name "f". Only the member is
  // printed with "[f]"; the group section and the section with a null link show their bare names.
  grouped_section_data group_data{{member, "f"}, 0};
  grouped_section_data member_data{{group, "f"}, 0};
  grouped_section_data loner_data{{nullptr, nullptr}, 0};
  grouped_section_data foreign_data{{group, "f"}, 0};
  group->format_data = &group_data;
  member->format_data = &member_data;
  loner->format_data = &loner_data;
  foreign->format_data = &foreign_data;
  const struct {
    const char* name;
    mox_section* section;
    const char* expected;
  } cases[] = {
      {"group member", member, "g.o: unable to get decompressed section .text.f[f]"},
      {"group section", group, "g.o: unable to get decompressed section .group"},
      {"no group", loner, "g.o: unable to get decompressed section .text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatted("%pB: unable to get decompressed section %pA", static_cast<void*>(elf.get()),
                        static_cast<void*>(c.section)),
              c.expected)
        << c.name;
  }
  // Only ELF sections carry group links; other formats' data is not looked into.
  EXPECT_EQ(formatted("%pA", static_cast<void*>(foreign)), ".sec1");
}

TEST(Diagnostic, StandardErrorHandlerPrefixesTheProgramName) {
  // Initialising installs the default handlers, which write to standard error, and checks that the
  // returned version matches.
  ASSERT_EQ(mox_init_library(), MOX_ABI_VERSION);
  handle_ptr archive = named_handle("lib.a");
  ASSERT_NE(archive, nullptr);
  handle_ptr member = named_member(archive.get(), "m.o");
  ASSERT_NE(member, nullptr);
  const struct {
    const char* program;
    const char* expected;
  } cases[] = {
      {"size", "size: warning: lib.a(m.o) has a section extending past end of file\n"},
      {nullptr, "MOX: warning: lib.a(m.o) has a section extending past end of file\n"},
  };
  for (const auto& c : cases) {
    // The last case clears the name, so the handler falls back to "MOX". That also leaves later
    // tests with the fallback name.
    mox_set_program_name(c.program);
    // Standard error is captured anew for each case, so each expected text is compared alone,
    // newline included.
    testing::captured_stderr captured;
    _mox_diagnostic("warning: %pB has a section extending past end of file", static_cast<void*>(member.get()));
    EXPECT_EQ(captured.take(), c.expected);
  }
}

// A caller's receiver gets the finished texts instead of standard error, until it is taken away.
TEST(Diagnostic, MessagesGoToTheCallersReceiver) {
  handle_ptr archive = named_handle("lib.a");
  ASSERT_NE(archive, nullptr);
  handle_ptr member = named_member(archive.get(), "m.o");
  ASSERT_NE(member, nullptr);
  std::vector<std::string> received;
  // While a receiver is set, it gets the finished text without the program-name prefix or a
  // trailing newline. Failed assertions are passed to it too.
  mox_set_message_receiver(
      [](const char* text, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(text); },
      &received);
  testing::captured_stderr captured;
  _mox_diagnostic("warning: %pB has %d sections", static_cast<void*>(member.get()), 3);
  MOX_ASSERT(1 + 1 == 3);
  // Passing null takes the receiver away, so the next message goes back to standard error.
  mox_set_message_receiver(nullptr, nullptr);
  _mox_diagnostic("back on %s", "standard error");
  EXPECT_EQ(captured.take(), "MOX: back on standard error\n");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], "warning: lib.a(m.o) has 3 sections");
  // The line number varies, so only the prefix is checked: `rfind` at position 0 returns 0 exactly
  // when `received[1]` starts with it.
  EXPECT_EQ(received[1].rfind("MOX (ZOT tools) 1.0.0 assertion fail diag_test.cpp:", 0), 0u) << received[1];
  EXPECT_STREQ(mox_version_text(), "(ZOT tools) 1.0.0");
}

TEST(Diagnostic, FailedAssertionReportsAndGoesOn) {
  // A failed assertion prints one line and lets the test go on, unlike an internal error.
  mox_set_program_name("size");
  testing::captured_stderr captured;
  // The expected text must carry the number of the next line, because `MOX_ASSERT` reports its own
  // `__LINE__`. Nothing may be put between these two lines.
  const int line = __LINE__ + 1;
  MOX_ASSERT(1 + 1 == 3);
  const std::string expected =
      "size: MOX (ZOT tools) 1.0.0 assertion fail diag_test.cpp:" + std::to_string(line) + "\n";
  EXPECT_EQ(captured.take(), expected);
  mox_set_program_name(nullptr);
}

// One recognition's capture: the first record and the state to restore.
class capture_fixture : public ::testing::Test {
 protected:
  // Each test starts with the first record unclaimed and with capture running. The state it
  // replaced is kept for TearDown.
  void SetUp() override {
    handle_ = named_handle("c.o");
    ASSERT_NE(handle_, nullptr);
    elf_ = mox_select_target("elf32-avr", nullptr);
    ihex_ = mox_select_target("ihex", nullptr);
    ASSERT_TRUE(elf_ && ihex_);
    first_ = mox_message_list{handle_.get(), mox_unclaimed_target, nullptr, nullptr};
    previous_ = _mox_capture_messages(&first_);
  }
  // Capture is ended before the records are freed. `first_` itself is a member here and stays,
  // emptied.
  void TearDown() override {
    _mox_restore_capture(previous_);
    _mox_free_captured(&first_);
  }

  // Walks one record's messages in the order they were captured.
  static std::vector<std::string> texts(const mox_message_list* record) {
    std::vector<std::string> out;
    for (const mox_message* m = record->messages; m != nullptr; m = m->next) out.emplace_back(m->text());
    return out;
  }

  handle_ptr handle_;
  const mox_target* elf_ = nullptr;
  const mox_target* ihex_ = nullptr;
  mox_message_list first_{};
  void* previous_ = nullptr;
};

// The first message claims `first_` for the ELF target, and that record keeps five messages.
// Warnings 5 and 6 and the late warning are dropped. The ihex messages go into a second record
// with the same handle, and "b" joins "a" there, so messages are filed by target, not by order of
// arrival.
TEST_F(capture_fixture, AtMostFiveMessagesPerTargetInRecordsOfTheirOwn) {
  handle_->target = elf_;
  for (int i = 0; i < 7; ++i) _mox_diagnostic("elf warning %d", i);
  handle_->target = ihex_;
  _mox_diagnostic("ihex warning %s", "a");
  handle_->target = elf_;
  _mox_diagnostic("late elf warning");  // the record is full already
  handle_->target = ihex_;
  _mox_diagnostic("ihex warning %s", "b");

  EXPECT_EQ(first_.target, elf_);
  EXPECT_EQ(texts(&first_),
            (std::vector<std::string>{"elf warning 0", "elf warning 1", "elf warning 2", "elf warning 3",
                                      "elf warning 4"}));
  ASSERT_NE(first_.next, nullptr);
  EXPECT_EQ(first_.next->target, ihex_);
  EXPECT_EQ(first_.next->handle, handle_.get());
  EXPECT_EQ(texts(first_.next), (std::vector<std::string>{"ihex warning a", "ihex warning b"}));
  EXPECT_EQ(first_.next->next, nullptr);
}

// While an outer capture runs, a second capture call only silences messages. Neither record is
// claimed, and nothing reaches the test's captured receiver. Once the outer state is restored,
// messages land in `first_` again.
TEST_F(capture_fixture, NestedRecognitionIsSilent) {
  handle_->target = elf_;
  mox_message_list inner{handle_.get(), mox_unclaimed_target, nullptr, nullptr};
  testing::captured_messages captured;
  void* outer_state = _mox_capture_messages(&inner);
  _mox_diagnostic("from the nested recognition");
  _mox_restore_capture(outer_state);
  EXPECT_EQ(captured.take(), "");
  EXPECT_EQ(inner.messages, nullptr);
  EXPECT_EQ(inner.target, mox_unclaimed_target);
  EXPECT_EQ(first_.messages, nullptr);
  EXPECT_EQ(first_.target, mox_unclaimed_target);

  _mox_diagnostic("from the outer recognition");
  EXPECT_EQ(texts(&first_), (std::vector<std::string>{"from the outer recognition"}));
}

// Only 1023 characters are kept. The 3000 x's fill the buffer, so " and 5 more, c.o" is dropped,
// yet its arguments are still consumed, and the next message comes out whole.
TEST_F(capture_fixture, LongMessagesAreCutAt1023Characters) {
  handle_->target = elf_;
  const std::string long_text(3000, 'x');
  // Pieces after the buffer is full must still be walked past.
  _mox_diagnostic("%s and %d more, %pB", long_text.c_str(), 5, static_cast<void*>(handle_.get()));
  _mox_diagnostic("short %s", "one");
  const std::vector<std::string> got = texts(&first_);
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0], std::string(1023, 'x'));
  EXPECT_EQ(got[1], "short one");

  // 1020 y's leave room for 1023 - 1020 = 3 more characters, so only "abc" of "abcdef" is kept.
  const std::string prefix(1020, 'y');
  _mox_diagnostic("%s%s", prefix.c_str(), "abcdef");
  EXPECT_EQ(texts(&first_).back(), prefix + "abc");
}

TEST_F(capture_fixture, FreeingLeavesTheFirstRecordEmpty) {
  handle_->target = elf_;
  _mox_diagnostic("one");
  handle_->target = ihex_;
  _mox_diagnostic("two");
  ASSERT_NE(first_.next, nullptr);
  // Freeing here and again in TearDown shows that freeing an already emptied first record is
  // allowed.
  _mox_free_captured(&first_);
  EXPECT_EQ(first_.messages, nullptr);
  EXPECT_EQ(first_.next, nullptr);
}

// Each case ends the process through the internal-error path. Examples: a position whose
// predecessor is never used, a tenth argument beyond the nine slots, an unknown conversion or
// length letter, and a null pointer for %pA or %pB, which is caught while printing rather than
// while scanning.
TEST(DiagnosticDeath, MalformedFormatsAndNullArguments) {
  mox_set_program_name("size");
  const struct {
    const char* name;
    void (*call)();
    const char* function;
  } cases[] = {
      {"skipped position", [] { (void)formatted("%2$s", "a", "b"); }, "_mox_doprnt_scan"},
      {"index above 8", [] { (void)formatted("%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10); },
       "_mox_doprnt_scan"},
      {"unknown conversion", [] { (void)formatted("%q", 1); }, "_mox_doprnt_scan"},
      {"unknown length letter", [] { (void)formatted("%zd", 1); }, "_mox_doprnt_scan"},
      {"null section", [] { (void)formatted("%pA", static_cast<void*>(nullptr)); }, "_mox_doprnt"},
      {"null handle", [] { (void)formatted("%pB", static_cast<void*>(nullptr)); }, "_mox_doprnt"},
  };
  for (const auto& c : cases) {
    // The pattern is a regular expression, so the parentheses and dots are escaped, and it is
    // anchored at both ends so that no extra output passes.
    const std::string expected = std::string("^size: MOX \\(ZOT tools\\) 1\\.0\\.0 internal error, aborting at ") +
                                 "diag\\.cpp:[0-9]+ in " + c.function + "\nPlease report this bug\\.\n$";
    EXPECT_EXIT(c.call(), ::testing::ExitedWithCode(1), expected) << c.name;
  }
  mox_set_program_name(nullptr);
}

TEST(DiagnosticDeath, InternalErrorTextWithAndWithoutFunction) {
  mox_set_program_name("size");
  EXPECT_EXIT(_mox_internal_error("f.cpp", 12, "some_function"), ::testing::ExitedWithCode(1),
              "^size: MOX \\(ZOT tools\\) 1\\.0\\.0 internal error, aborting at f\\.cpp:12 in some_function\n"
              "Please report this bug\\.\n$");
  // With a null function name, the " in NAME" part is left out of the text.
  EXPECT_EXIT(_mox_internal_error("f.cpp", 12, nullptr), ::testing::ExitedWithCode(1),
              "^size: MOX \\(ZOT tools\\) 1\\.0\\.0 internal error, aborting at f\\.cpp:12\n"
              "Please report this bug\\.\n$");
  // Exit handlers do not run: this one would change the status and print.
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("exit handler ran\n", stderr); });
        _mox_internal_error("f.cpp", 1, nullptr);
      },
      ::testing::ExitedWithCode(1), "Please report this bug\\.\n$");
  // Clearing the name returns later tests to the "MOX" fallback.
  mox_set_program_name(nullptr);
}

}  // namespace
}  // namespace libmox
