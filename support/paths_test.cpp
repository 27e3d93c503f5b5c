// Tests of the path helpers and of wildcard matching.
#include "support/paths.h"

#include <gtest/gtest.h>

#include <clocale>

namespace libmox {
namespace {

TEST(PathBasename, SkipsDriveAndDirectories) {
  const struct {
    const char* path;
    const char* base;
  } cases[] = {
      {"lib/x.a", "x.a"},     {"lib\\x.a", "x.a"}, {"D:x.a", "x.a"},         {"x.a", "x.a"},
      {"C:foo", "foo"},       {"C:/dir/", ""},     {"c:\\a/b\\c.o", "c.o"},  {"", ""},
      {"C:", ""},             {"1:x", "1:x"},      {"/abs/path/f", "f"},     {"a:b:c", "b:c"},
  };
  for (const auto& c : cases) {
    const char* base = path_basename(c.path);
    EXPECT_STREQ(base, c.base) << c.path;
    // The result points into the argument rather than at a copy.
    EXPECT_EQ(base, c.path + std::char_traits<char>::length(c.path) - std::char_traits<char>::length(c.base));
  }
}

TEST(PathCompare, FoldsAsciiCaseAndSlashes) {
  const struct {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"C:\\Dir\\a.o", "c:/dir/A.O", 0},
      {"a", "b", -1},
      {"b", "a", 1},
      {"/", "\\", 0},
      {"/", "a", '\\' - 'a'},  // a slash sorts as a backslash, not as '/'
      {"/", "[", '\\' - '['},
      {"Z", "/", 'z' - '\\'},
      {"ab", "abc", -'c'},
      {"abc", "ab", 'c'},
      {"", "", 0},
      {"\xC4", "\xE4", 0xC4 - 0xE4},  // bytes outside ASCII are never folded
      {"\xFF", "a", 0xFF - 'a'},      // and compare as unsigned
  };
  for (const auto& c : cases) EXPECT_EQ(path_compare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(WildcardMatch, PosixRulesWithoutFlags) {
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"avr-*-*", "avr-unknown-none", true},
      {"avr-*-*", "avr-elf", false},
      {"avr-*-*", "avr--", true},
      {"elf32-avr", "elf32-avr", true},
      {"elf32-avr", "elf32-AVR", false},  // case counts
      {"elf32-avr", "elf32-avr2", false}, // the whole text must be used
      {"*", "", true},
      {"*", "a/b", true},  // '*' crosses slashes
      {"*.o", ".hidden.o", true},
      {"**", "x", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b", "a", false},
      {"a*bc", "abcbcx", false},
      {"a*bc", "abcbc", true},
      {"?", "", false},
      {"?", "/", true},
      {"??", "a", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[c-a]", "b", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "a", false},
      {"[^a]", "a", false},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[!]]", "a", true},
      {"[a-]", "-", true},
      {"[-a]", "-", true},
      {"[\\]]", "]", true},
      {"[\\!a]", "!", true},
      {"[", "[", true},     // a bracket that never closes is an ordinary character
      {"[abc", "[abc", true},
      {"[abc", "a", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\?", "?", true},
      {"\\[a]", "[a]", true},
      {"a\\", "a\\", false},  // a trailing escape escapes nothing
      {"a\\", "a", false},
      {"[[:digit:]]x", "5x", true},
      {"[[:upper:]]", "a", false},
      {"[![:alpha:]]", "1", true},
      {"[[:alpha:][:digit:]_]*", "_x1", true},
      {"[[:nosuch:]]", "a", false},
      {"[\x80-\xff]", "\xe9", true},  // bytes, not locale characters
      {"\xe9*", "\xe9t\xe9", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.text) == 0, c.matches) << c.pattern << " against " << c.text;
  }
}

TEST(WildcardMatch, IgnoresCharacterTypeLocale) {
  // The tool sets the character-type locale from the environment; a UTF-8 locale must not turn
  // the bytes of a name into multi-byte characters.
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  EXPECT_EQ(wildcard_match("?\xa9", "\xc3\xa9"), 0);
  EXPECT_EQ(wildcard_match("[[:alpha:]]", "\xc3"), 1);
  EXPECT_EQ(path_compare("\xc3\x89", "\xc3\xa9"), 0x89 - 0xa9);
  std::setlocale(LC_CTYPE, "C");
}

}  // namespace
}  // namespace libmox
