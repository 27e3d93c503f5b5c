// The Markdown report: names never become markup.
#include "tool/memfit/write_markdown.h"

#include <gtest/gtest.h>

using namespace memfit;

namespace {

// A name can neither end a table cell nor become markup, an HTML tag or an entity.
TEST(Markdown, NamesAreEscaped) {
  struct escape_case {
    const char* name;
    const char* escaped;
  };
  const escape_case cases[] = {
      {"main", "main"},
      {".text.f01", ".text.f01"},
      {"operator|", "operator\\|"},
      {"a*b_c[1]", "a\\*b\\_c\\[1\\]"},
      {"<b>`x`</b>", "\\<b\\>\\`x\\`\\</b\\>"},
      {"x\\y&amp;", "x\\\\y\\&amp;"},
      {"~~#!", "\\~\\~\\#\\!"},
      {"bell\x07", "bell\\\\x07"},  // shown as \x07 first, whose backslash is then escaped
  };
  for (const escape_case& c : cases) EXPECT_EQ(markdown_text(c.name), c.escaped) << c.name;
}

}  // namespace
