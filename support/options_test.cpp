// Tests of the option scanner and of response-file expansion.
#include "support/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/support_test_util.h"

namespace libmox {
namespace {

// An argument vector the scanner may permute, built from strings.
class argument_list {
 public:
  // The strings live in texts_ and pointers_ holds pointers into their buffers, so the scanner can
  // reorder pointers_ while every string stays where it is; the trailing null stands where
  // argv[argc] would be.
  explicit argument_list(const std::vector<std::string>& arguments) : texts_(arguments) {
    // texts_ is not resized after this loop, so each data() pointer taken here stays valid for the
    // object's lifetime.
    for (std::string& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  // The terminating null is not counted, so this is the argc that goes with vector().
  [[nodiscard]] int count() const { return static_cast<int>(texts_.size()); }
  [[nodiscard]] char** vector() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// Joins [first, last) with single spaces; an empty range gives "", which is how "no operands left"
// reads in the expectations.
std::string join(char* const* first, char* const* last) {
  std::string joined;
  for (; first != last; ++first) joined += (joined.empty() ? "" : " ") + std::string(*first);
  return joined;
}

// Keeps POSIXLY_CORRECT as it was outside the test.
class posixly_correct_guard {
 public:
  posixly_correct_guard() {
    if (const char* value = std::getenv("POSIXLY_CORRECT")) saved_ = value;
  }
  ~posixly_correct_guard() {
    if (saved_.empty()) {
      unsetenv("POSIXLY_CORRECT");
    } else {
      setenv("POSIXLY_CORRECT", saved_.c_str(), 1);
    }
  }
  // Copying is deleted so that the saved value is restored by exactly one destructor.
  posixly_correct_guard(const posixly_correct_guard&) = delete;
  posixly_correct_guard& operator=(const posixly_correct_guard&) = delete;

  // Changes the process environment directly; the guard declared earlier in the same test puts the
  // outside value back when the test ends.
  static void set(bool on) {
    if (on) {
      setenv("POSIXLY_CORRECT", "1", 1);
    } else {
      unsetenv("POSIXLY_CORRECT");
    }
  }

 private:
  std::string saved_;
};

// Target of the "common" entry's flag pointer; scan_all sets it to 0 before each scan, so a trace
// token "0(flag=7)" proves the scanner stored the entry's value.
int common_flag = 0;

// The names are chosen to share prefixes: "target" and "totals" make "--t" ambiguous, "help" is a
// prefix of "help-all", and "rad" is a unique prefix of "radix". The index comments are the
// numbers that appear after '#' in traces.
const long_option test_options[] = {
    {"format", REQUIRED_ARGUMENT, nullptr, 'F'},  // 0
    {"radix", REQUIRED_ARGUMENT, nullptr, 'R'},   // 1
    {"target", REQUIRED_ARGUMENT, nullptr, 'T'},  // 2
    {"totals", NO_ARGUMENT, nullptr, 'S'},        // 3
    {"common", NO_ARGUMENT, &common_flag, 7},     // 4
    {"color", OPTIONAL_ARGUMENT, nullptr, 'K'},   // 5
    {"help", NO_ARGUMENT, nullptr, 'H'},          // 6
    {"help-all", NO_ARGUMENT, nullptr, 'L'},      // 7
    {nullptr, 0, nullptr, 0},
};

// One call's result as text: the result (with the offending character after an error, the flag
// value after a stored flag), "=argument" and "#table index".
std::string describe_result(int result, int long_index) {
  // Worked examples: '?' with opt_bad_char 'y' gives "?(y)"; an error with opt_bad_char 0 gives
  // "?(0)"; 'R' with argument "8" found at table index 1 gives "R=8#1".
  std::string token;
  if (result == '?' || result == ':') {
    token = std::string(1, static_cast<char>(result)) + "(" +
            (opt_bad_char == 0 ? std::string("0") : std::string(1, static_cast<char>(opt_bad_char))) + ")";
  } else if (result == 0) {
    token = "0(flag=" + std::to_string(common_flag) + ")";
  } else if (result == 1) {
    token = "1";
  } else {
    token = std::string(1, static_cast<char>(result));
  }
  // opt_argument is read as this call left it, so a long option with an optional argument given
  // without '=' shows no "=" part, as in "K#5".
  if (opt_argument != nullptr) token += "=" + std::string(opt_argument);
  // scan_all sets long_index to -1 before each call, so a token carries "#n" only when the scanner
  // wrote an index.
  if (long_index >= 0) token += "#" + std::to_string(long_index);
  return token;
}

struct scan_outcome {
  std::string trace;     // the results of every call before -1
  std::string operands;  // argv[opt_index] to the end after -1
  std::string errors;
};

// Prepends "size" as argv[0]; every expected error message begins with that name. Setting
// opt_index to 0 starts a fresh scan each time, as the header requires.
scan_outcome scan_all(const char* option_string, const std::vector<std::string>& arguments,
                      const long_option* long_options = test_options) {
  std::vector<std::string> full = {"size"};
  full.insert(full.end(), arguments.begin(), arguments.end());
  argument_list list(full);
  scan_outcome outcome;
  common_flag = 0;
  opt_index = 0;
  // Everything the scanner reports during the loop is collected here and compared against the
  // case's errors text.
  testing::captured_stderr captured;
  // The 50-call cap ends a scan that never returns -1 instead of hanging the test.
  for (int calls = 0; calls < 50; ++calls) {
    int long_index = -1;
    const int result = scan_options(list.count(), list.vector(), option_string, long_options, &long_index);
    if (result == -1) break;
    outcome.trace += (outcome.trace.empty() ? "" : " ") + describe_result(result, long_index);
  }
  outcome.errors = captured.take();
  // After -1, opt_index points at the first argument the scanner left unprocessed, and permuted
  // operands have been moved there; for {"a.o", "-A", "b.o"} the trace is "A" and this gives "a.o
  // b.o".
  outcome.operands = join(list.vector() + opt_index, list.vector() + list.count());
  return outcome;
}

// No letter is followed by ':', so none of these short options takes an argument.
constexpr const char* tool_options = "ABGHhVvdfotx";

// One table-driven scan: trace is the space-separated describe_result tokens, operands the joined
// tail after -1, errors the expected stderr text.
struct scan_case {
  const char* name;
  bool posixly_correct;
  const char* option_string;
  std::vector<std::string> arguments;
  const char* trace;
  const char* operands;
  const char* errors;
};

TEST(ScanOptions, Cases) {
  const scan_case cases[] = {
      {"operands move behind options", false, tool_options, {"a.o", "-A", "b.o"}, "A", "a.o b.o", ""},
      {"strict order stops at an operand", true, tool_options, {"a.o", "-A", "b.o"}, "", "a.o -A b.o", ""},
      {"several operand blocks keep their order", false, tool_options,
       {"a.o", "-A", "b.o", "c.o", "-x", "d.o", "--", "-B", "e.o"}, "A x", "a.o b.o c.o d.o -B e.o", ""},
      {"double dash ends options", false, tool_options, {"--", "-A"}, "", "-A", ""},
      {"double dash in strict order", true, tool_options, {"-A", "--", "-B"}, "A", "-B", ""},
      {"lone dash is an operand", false, tool_options, {"-", "-A"}, "A", "-", ""},
      {"letters share one dash", false, tool_options, {"-Ax", "-d"}, "A x d", "", ""},
      {"invalid letter inside a group", false, "xz", {"-xyz"}, "x ?(y) z", "", "size: invalid option -- y\n"},
      {"illegal letter in strict order", true, "xz", {"-xyz"}, "x ?(y) z", "", "size: illegal option -- y\n"},
      {"colon is never an option", false, "o:", {"-:"}, "?(:)", "", "size: invalid option -- :\n"},
      {"abbreviation with equals sign", false, tool_options, {"--rad=8", "a.o"}, "R=8#1", "a.o", ""},
      {"abbreviation takes next argument", false, tool_options, {"--rad", "16", "a.o"}, "R=16#1", "a.o", ""},
      {"required argument may start with dash", false, tool_options, {"--target", "-A"}, "T=-A#2", "", ""},
      {"ambiguous abbreviation", false, tool_options, {"--t", "a.o"}, "?(0)", "a.o",
       "size: option `--t' is ambiguous\n"},
      {"exact name beats longer names", false, tool_options, {"--help", "--help-"}, "H#6 L#7", "", ""},
      {"unrecognised name keeps its value", false, tool_options, {"--bogus=1", "a.o"}, "?(0)", "a.o",
       "size: unrecognized option `--bogus=1'\n"},
      {"forbidden argument", false, tool_options, {"--totals=1"}, "?(S)", "",
       "size: option `--totals' doesn't allow an argument\n"},
      {"forbidden argument names the full option", false, tool_options, {"--tot=1"}, "?(S)", "",
       "size: option `--totals' doesn't allow an argument\n"},
      {"missing long argument", false, tool_options, {"a.o", "--radix"}, "?(R)", "a.o",
       "size: option `--radix' requires an argument\n"},
      {"missing long argument as typed, colon mode", false, ":AB", {"--rad"}, ":(R)", "",
       "size: option `--rad' requires an argument\n"},
      {"flag option stores its value", false, tool_options, {"--common", "-A"}, "0(flag=7)#4 A", "", ""},
      {"optional argument only after equals sign", false, tool_options, {"--color", "x", "--color=always"},
       "K#5 K=always#5", "x", ""},
      {"short arguments", false, "o:p::", {"-ofile", "-o", "next", "-pval", "-p", "op"},
       "o=file o=next p=val p", "op", ""},
      {"required argument after an option letter", false, "Ao:", {"-Ao", "file"}, "A o=file", "", ""},
      {"missing short argument", false, "o:", {"-o"}, "?(o)", "", "size: option requires an argument -- o\n"},
      {"missing short argument, colon mode", false, ":o:", {"-o"}, ":(o)", "",
       "size: option requires an argument -- o\n"},
      {"return in order", false, "-A", {"a", "-A", "b"}, "1=a A 1=b", "", ""},
      {"require order", false, "+A", {"-A", "a", "-A"}, "A", "a -A", ""},
      {"no options", false, tool_options, {}, "", "", ""},
  };
  // One guard covers the whole loop; each case then sets or clears POSIXLY_CORRECT itself, so no
  // case inherits the previous one's setting.
  posixly_correct_guard guard;
  for (const scan_case& c : cases) {
    SCOPED_TRACE(c.name);
    // With the variable set, the first operand ends the scan and a bad letter is reported as
    // "illegal" rather than "invalid", as the strict-order cases expect.
    posixly_correct_guard::set(c.posixly_correct);
    const scan_outcome outcome = scan_all(c.option_string, c.arguments);
    EXPECT_EQ(outcome.trace, c.trace);
    EXPECT_EQ(outcome.operands, c.operands);
    EXPECT_EQ(outcome.errors, c.errors);
  }
}

TEST(ScanOptions, WithoutLongTableDoubleDashIsShortGroup) {
  posixly_correct_guard guard;
  posixly_correct_guard::set(false);
  // Without a long table, "--x" is read as a short-option group holding '-' and 'x', so '-' is
  // reported as an invalid letter and 'x' is still returned.
  const scan_outcome outcome = scan_all("x", {"--x"}, nullptr);
  EXPECT_EQ(outcome.trace, "?(-) x");
  EXPECT_EQ(outcome.errors, "size: invalid option -- -\n");
}

TEST(ScanOptions, SilentWhenReportingIsOff) {
  posixly_correct_guard guard;
  posixly_correct_guard::set(false);
  // opt_report_errors is process-wide state; it is turned back on right after the scan, before the
  // expectations, so later tests scan with reporting on.
  opt_report_errors = 0;
  const scan_outcome outcome = scan_all("o:", {"-y", "--t", "--nosuch", "--totals=1", "-o"});
  opt_report_errors = 1;
  // Errors are still returned while silent: 'y' unknown letter, ambiguous "--t" and unknown
  // "--nosuch" with opt_bad_char 0, 'S' for a forbidden argument, and '?' rather than ':' for "-o"
  // because the option string does not start with ':'.
  EXPECT_EQ(outcome.trace, "?(y) ?(0) ?(0) ?(S) ?(o)");
  EXPECT_EQ(outcome.errors, "");
}

TEST(ScanOptions, ZeroIndexStartsNewScan) {
  posixly_correct_guard guard;
  posixly_correct_guard::set(false);
  argument_list first({"size", "a.o", "-AB"});
  opt_index = 0;
  // This stops inside "-AB" with 'B' still pending and "a.o" passed over, leaving state that the
  // reset below must discard.
  ASSERT_EQ(scan_options(first.count(), first.vector(), tool_options, nullptr, nullptr), 'A');

  // The half-taken group and the skipped operand of the first vector must be forgotten, and the
  // environment read again.
  posixly_correct_guard::set(true);
  // POSIXLY_CORRECT is set before this reset, so strict order here shows the environment is read
  // again when opt_index is 0.
  argument_list second({"size", "-x", "b.o", "-d"});
  opt_index = 0;
  EXPECT_EQ(scan_options(second.count(), second.vector(), tool_options, nullptr, nullptr), 'x');
  // In strict order "b.o" ends the scan, so "-d" is never looked at and opt_index stays at 2,
  // pointing at "b.o".
  EXPECT_EQ(scan_options(second.count(), second.vector(), tool_options, nullptr, nullptr), -1);
  EXPECT_EQ(opt_index, 2);
  EXPECT_EQ(join(second.vector() + opt_index, second.vector() + second.count()), "b.o -d");
}

// ---------------------------------------------------------------------------------------------
// Response files

class ResponseFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "response_XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so pattern becomes the directory's actual name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }

  void TearDown() override {
    // Only files recorded by write_file are removed before the directory itself.
    for (const std::string& name : created_) std::remove(name.c_str());
    rmdir(directory_.c_str());
  }

  // Replaces "{dir}" by the test's directory.
  [[nodiscard]] std::string in_directory(std::string text) const {
    // 5 is the length of "{dir}"; the loop repeats until no occurrence remains, so several
    // placeholders in one text are all replaced.
    for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, directory_);
    return text;
  }

  void write_file(const std::string& name, const std::string& contents) {
    // Files are written with {dir} already substituted, so a response file can name another one by
    // its full path, as the nested-file cases need.
    const std::string path = directory_ + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    const std::string text = in_directory(contents);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
    std::fclose(file);
    created_.push_back(path);
  }

  // Expands `arguments` and checks that the caller's vector was left as it was.
  std::vector<std::string> expand(const std::vector<std::string>& arguments, bool& replaced) {
    std::vector<std::string> texts;
    for (const std::string& argument : arguments) texts.push_back(in_directory(argument));
    argument_list list(texts);
    // Snapshot of the caller's pointers including the terminating null; the two checks after
    // expansion prove the vector and its strings were left untouched.
    const std::vector<char*> before(list.vector(), list.vector() + list.count() + 1);
    int argc = list.count();
    char** argv = list.vector();
    expand_response_files(&argc, &argv);

    EXPECT_EQ(std::vector<char*>(list.vector(), list.vector() + list.count() + 1), before);
    EXPECT_EQ(std::vector<std::string>(list.vector(), list.vector() + list.count()), texts);
    // The result is copied out before the vector may be freed below.
    std::vector<std::string> result(argv, argv + argc);
    EXPECT_EQ(argv[argc], nullptr);
    // A different pointer means expansion built its own vector, which the caller then owns and
    // must free; the original belongs to list and is never freed.
    replaced = argv != list.vector();
    if (replaced) free_arguments(argv);
    return result;
  }

  std::string directory_;
  std::vector<std::string> created_;
};

struct expansion_case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> arguments;
  std::vector<std::string> expected;
};

TEST_F(ResponseFiles, Expansion) {
  // A case's files are written before its expansion; later cases may rewrite the same name, as "b"
  // is in the nested and same-file cases.
  const expansion_case cases[] = {
      {"quotes", {{"q", "-A \"my file.o\" 'it''s'\n"}}, {"size", "@{dir}/q"}, {"size", "-A", "my file.o", "its"}},
      {"backslashes",
       {{"b", R"(a\ b c\\d "x\"y" "p\q" 'r\s' "\$\`\\" 'u'\''v')"}},
       {"size", "@{dir}/b"},
       {"size", "a b", "c\\d", "x\"y", "p\\q", "r\\s", "$`\\", "u'v"}},
      {"continued lines",
       {{"c", "-A \\\n  -B\nab\\\ncd \"e\\\nf\" 'g\\\nh' \\\n"}},
       {"size", "@{dir}/c", "z"},
       {"size", "-A", "", "-B", "abcd", "ef", "g\\\nh", "", "z"}},
      {"continued line before a name", {{"l", "\\\n a.o"}}, {"size", "@{dir}/l"}, {"size", "", "a.o"}},
      {"continued line alone", {{"l", "\\\n"}}, {"size", "@{dir}/l"}, {"size", ""}},
      {"continued line ending the text", {{"l", "a.o \\\n"}}, {"size", "@{dir}/l"}, {"size", "a.o", ""}},
      {"every whitespace", {{"w", " \t a\tb\vc\fd\re\n\nf  \n"}}, {"size", "@{dir}/w"},
       {"size", "a", "b", "c", "d", "e", "f"}},
      {"empty and unterminated quotes", {{"u", "\"\" '' \"open quote"}}, {"size", "@{dir}/u"},
       {"size", "", "", "open quote"}},
      {"empty file removes its argument", {{"e", ""}}, {"size", "x", "@{dir}/e", "y"}, {"size", "x", "y"}},
      {"blank file removes its argument", {{"e", " \n\t\n"}}, {"size", "@{dir}/e"}, {"size"}},
      {"nested files", {{"a", "1 @{dir}/b 4"}, {"b", "2 3"}}, {"size", "@{dir}/a", "5"},
       {"size", "1", "2", "3", "4", "5"}},
      {"same file twice", {{"b", "2 3"}}, {"size", "@{dir}/b", "@{dir}/b"}, {"size", "2", "3", "2", "3"}},
      {"many arguments", {{"m", "a b c d e f g h i j k l m n o p q r"}}, {"size", "@{dir}/m"},
       {"size", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r"}},
      {"missing file inside a file stays", {{"n", "@{dir}/none"}}, {"size", "@{dir}/n"}, {"size", "@{dir}/none"}},
  };
  for (const expansion_case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, contents] : c.files) write_file(name, contents);
    std::vector<std::string> expected;
    for (const std::string& text : c.expected) expected.push_back(in_directory(text));
    bool replaced = false;
    EXPECT_EQ(expand(c.arguments, replaced), expected);
    // Every case here expands at least one argument, so each one must come back as a new vector.
    EXPECT_TRUE(replaced);
  }
}

TEST_F(ResponseFiles, ArgumentsLeftAloneKeepVector) {
  write_file("b", "2 3");
  // None of these produce a change: a missing file, argv[0] naming a real file, a bare "@", only a
  // program name, and a lone argument naming a directory, which is not even examined.
  const std::vector<std::vector<std::string>> cases = {
      {"size", "@{dir}/none", "a.o"},
      {"@{dir}/b", "x"},  // the program name is never expanded
      {"size", "@", "a.o"},
      {"size"},
      {"@{dir}"},  // fewer than two arguments: not even looked at
  };
  for (const auto& arguments : cases) {
    std::vector<std::string> expected;
    for (const std::string& text : arguments) expected.push_back(in_directory(text));
    bool replaced = true;
    EXPECT_EQ(expand(arguments, replaced), expected);
    EXPECT_FALSE(replaced);
  }
}

TEST_F(ResponseFiles, DirectoryEndsProcess) {
  argument_list list({"size", "a.o", "@" + directory_});
  int argc = list.count();
  char** argv = list.vector();
  // EXPECT_EXIT runs the expansion in a child process; the anchored pattern requires exit code 1
  // and exactly this one stderr line.
  EXPECT_EXIT(expand_response_files(&argc, &argv), ::testing::ExitedWithCode(1),
              "^size: error: @-file refers to a directory\n$");
}

TEST_F(ResponseFiles, SelfReferenceRunsOutOfBudget) {
  // Each expansion of this file yields another reference to it, so only the @-file budget can stop
  // the recursion.
  write_file("self", "x @{dir}/self");
  argument_list list({"size", in_directory("@{dir}/self")});
  int argc = list.count();
  char** argv = list.vector();
  EXPECT_EXIT(expand_response_files(&argc, &argv), ::testing::ExitedWithCode(1),
              "^size: error: too many @-files encountered\n$");
}

TEST_F(ResponseFiles, BudgetAllows1999AtArguments) {
  // Arguments naming missing files count too.
  std::vector<std::string> arguments = {"size"};
  // 1999 arguments naming a missing file are accepted and left in place, so the vector comes back
  // unchanged.
  arguments.insert(arguments.end(), 1999, in_directory("@{dir}/none"));
  bool replaced = true;
  EXPECT_EQ(expand(arguments, replaced), arguments);
  EXPECT_FALSE(replaced);

  // The 2000th @ argument goes over the budget even though no file is ever read; this text equals
  // in_directory("@{dir}/none").
  arguments.push_back("@" + directory_ + "/none");
  argument_list list(arguments);
  int argc = list.count();
  char** argv = list.vector();
  EXPECT_EXIT(expand_response_files(&argc, &argv), ::testing::ExitedWithCode(1),
              "^size: error: too many @-files encountered\n$");
}

// Blanks alone give no argument; a continued line after them starts one, which it leaves empty.
TEST(SplitArguments, NullAndEmpty) {
  EXPECT_EQ(split_arguments(nullptr), nullptr);
  // Each text is paired with how many arguments it must yield, all of them empty; " \\\n \\\n "
  // gives 2, one for each continued line.
  const std::pair<const char*, std::size_t> cases[] = {{"", 0}, {"   ", 0}, {"\\\n", 1}, {" \\\n \\\n ", 2}};
  for (const auto& [text, empty_arguments] : cases) {
    char** vector = split_arguments(text);
    ASSERT_NE(vector, nullptr);
    std::size_t count = 0;
    for (; vector[count] != nullptr; ++count) EXPECT_STREQ(vector[count], "") << text;
    EXPECT_EQ(count, empty_arguments) << text;
    free_arguments(vector);
  }
}

TEST(DuplicateArguments, CopiesVectorAndStrings) {
  EXPECT_EQ(duplicate_arguments(nullptr), nullptr);
  argument_list list({"size", "-A", ""});
  char** copy = duplicate_arguments(list.vector());
  ASSERT_NE(copy, nullptr);
  // Each copied pointer must differ from the original while its text matches, including the empty
  // string.
  for (int i = 0; i < list.count(); ++i) {
    EXPECT_NE(copy[i], list.vector()[i]);
    EXPECT_STREQ(copy[i], list.vector()[i]);
  }
  // The terminating null must be copied too, since free_arguments and other callers stop at it.
  EXPECT_EQ(copy[list.count()], nullptr);
  free_arguments(copy);
  // A null vector must be accepted without effect.
  free_arguments(nullptr);
}

}  // namespace
}  // namespace libmox
