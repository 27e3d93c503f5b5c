// Path helpers for Windows-style names, and shell-style wildcard matching.
#include "support/paths.h"

#include <array>
#include <cstring>

namespace libmox {
namespace {

// Every character class here is ASCII on purpose: the tool sets the character-type locale, and
// file and target names must not change meaning with it.
constexpr bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_letter(unsigned char c) { return is_upper(c) || is_lower(c); }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(unsigned char c) { return is_letter(c) || is_digit(c); }
constexpr bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }
constexpr bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_cntrl(unsigned char c) { return c < 0x20 || c == 0x7f; }
constexpr bool is_graph(unsigned char c) { return c > 0x20 && c < 0x7f; }
constexpr bool is_print(unsigned char c) { return c >= 0x20 && c < 0x7f; }
constexpr bool is_punct(unsigned char c) { return is_graph(c) && !is_alnum(c); }
constexpr bool is_xdigit(unsigned char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

constexpr bool is_slash(unsigned char c) { return c == '/' || c == '\\'; }

// Folds case and makes both slashes one character, so that names compare as Windows sees them.
constexpr unsigned char fold_path_char(unsigned char c) {
  if (c == '/') return '\\';
  return is_upper(c) ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

struct character_class {
  const char* name;
  bool (*contains)(unsigned char);
};

constexpr std::array<character_class, 12> character_classes = {{
    {"alnum", is_alnum}, {"alpha", is_letter}, {"blank", is_blank}, {"cntrl", is_cntrl},
    {"digit", is_digit}, {"graph", is_graph},  {"lower", is_lower}, {"print", is_print},
    {"punct", is_punct}, {"space", is_space},  {"upper", is_upper}, {"xdigit", is_xdigit},
}};
static_assert(character_classes.size() == 12);

// The text of a bracket expression with the leading '[' already taken.
struct bracket_cursor {
  const unsigned char* at;
  bool ok = true;  // false when the bracket never closes: the '[' is then an ordinary character
};

// A "[:name:]" item at the cursor: true and the cursor moved past it when there is one. An
// unknown name is a class with no members.
bool take_character_class(bracket_cursor& cursor, unsigned char c, bool& matched) {
  const auto* start = cursor.at + 2;
  const char* end = std::strstr(reinterpret_cast<const char*>(start), ":]");
  if (end == nullptr) return false;
  const auto length = static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(end) - start);
  for (const auto& item : character_classes) {
    if (std::strlen(item.name) == length && std::memcmp(item.name, start, length) == 0 && item.contains(c)) {
      matched = true;
    }
  }
  cursor.at = reinterpret_cast<const unsigned char*>(end) + 2;
  return true;
}

// One possibly escaped character of a bracket expression.
unsigned char take_bracket_char(bracket_cursor& cursor) {
  if (*cursor.at == '\\') ++cursor.at;
  if (*cursor.at == '\0') {
    cursor.ok = false;
    return 0;
  }
  return *cursor.at++;
}

// True when `c` is in the set; the cursor ends after the closing ']'.
bool match_bracket(bracket_cursor& cursor, unsigned char c) {
  const bool negated = *cursor.at == '!' || *cursor.at == '^';
  if (negated) ++cursor.at;
  bool matched = false;
  // A ']' right after the opening (and its negation) belongs to the set.
  for (bool first = true;; first = false) {
    if (*cursor.at == '\0') {
      cursor.ok = false;
      return false;
    }
    if (*cursor.at == ']' && !first) {
      ++cursor.at;
      return matched != negated;
    }
    if (cursor.at[0] == '[' && cursor.at[1] == ':' && take_character_class(cursor, c, matched)) continue;
    const unsigned char low = take_bracket_char(cursor);
    unsigned char high = low;
    if (cursor.at[0] == '-' && cursor.at[1] != ']' && cursor.at[1] != '\0') {
      ++cursor.at;
      high = take_bracket_char(cursor);
    }
    if (!cursor.ok) return false;
    if (low <= c && c <= high) matched = true;
  }
}

// Matches one text character against the pattern item at `pattern`: the item's end, or null.
const unsigned char* match_item(const unsigned char* pattern, unsigned char c) {
  switch (*pattern) {
    case '\0':
      return nullptr;
    case '?':
      return pattern + 1;
    case '\\':
      // A backslash that ends the pattern escapes nothing: such a pattern matches no text.
      if (pattern[1] == '\0') return nullptr;
      return pattern[1] == c ? pattern + 2 : nullptr;
    case '[': {
      bracket_cursor cursor{pattern + 1};
      const bool matched = match_bracket(cursor, c);
      if (!cursor.ok) return c == '[' ? pattern + 1 : nullptr;
      return matched ? cursor.at : nullptr;
    }
    default:
      return *pattern == c ? pattern + 1 : nullptr;
  }
}

}  // namespace

const char* path_basename(const char* path) {
  if (is_letter(static_cast<unsigned char>(path[0])) && path[1] == ':') path += 2;
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (is_slash(static_cast<unsigned char>(*p))) base = p + 1;
  }
  return base;
}

int path_compare(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const int ca = fold_path_char(static_cast<unsigned char>(*a));
    const int cb = fold_path_char(static_cast<unsigned char>(*b));
    if (ca != cb) return ca - cb;
    if (ca == '\0') return 0;
  }
}

int wildcard_match(const char* pattern_text, const char* text_chars) {
  const auto* pattern = reinterpret_cast<const unsigned char*>(pattern_text);
  const auto* text = reinterpret_cast<const unsigned char*>(text_chars);
  // Only the latest '*' needs a fallback: an earlier one can never help a match that the latest
  // one, taking more text, cannot find.
  const unsigned char* star_pattern = nullptr;
  const unsigned char* star_text = nullptr;
  for (;;) {
    if (*pattern == '*') {
      while (*pattern == '*') ++pattern;
      star_pattern = pattern;
      star_text = text;
      continue;
    }
    if (*text == '\0') return *pattern == '\0' ? 0 : 1;
    if (const unsigned char* next = match_item(pattern, *text)) {
      pattern = next;
      ++text;
      continue;
    }
    if (star_pattern == nullptr) return 1;
    pattern = star_pattern;
    text = ++star_text;
  }
}

}  // namespace libmox
