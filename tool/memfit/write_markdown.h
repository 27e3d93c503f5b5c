// The report as GitHub-flavoured Markdown, for a comment on a pull request.
#pragma once

#include <string>
#include <string_view>

namespace memfit {

/// `text` for GitHub-flavoured Markdown, a table cell included: shown as it is, never as markup.
[[nodiscard]] std::string markdown_text(std::string_view text);

}  // namespace memfit
