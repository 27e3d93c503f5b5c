// The JSON report stays a valid document whatever the names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tool/memfit/writer.h"

using namespace memfit;

namespace {

// What the JSON writer makes of a run that reads only `usage`.
std::string json_of(const file_usage& usage) {
  std::ostringstream out;
  const std::unique_ptr<report_writer> writer = make_writer(report_format::json, out, {});
  writer->write_file({usage, device_limits{}, verdict{}});
  writer->finish_files();
  return out.str();
}

// Whatever bytes a file gives as names, the document stays valid JSON: names that are UTF-8 come
// back as they were, and every byte that is not becomes U+FFFD.
TEST(Json, NamesFromFilesKeepTheDocumentValid) {
  const std::string replacement = "\xef\xbf\xbd";
  struct json_case {
    std::string name;
    std::string decoded;
  };
  const json_case cases[] = {
      {".text", ".text"},
      {"a\"b\\c", "a\"b\\c"},
      {"tab\there\x01", "tab\there\x01"},
      {std::string("nul\0x", 5), std::string("nul\0x", 5)},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"bad\xff", "bad" + replacement},
      {"\xc3", replacement},
  };
  for (const json_case& c : cases) {
    file_usage usage;
    usage.file = c.name;
    usage.layout = layout_kind::names;
    usage.regions[region_kind::flash].sections.push_back({c.name, 1});
    usage.regions[region_kind::flash].used = 1;
    const std::string text = json_of(usage);
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << text;
    EXPECT_EQ(document[0]["file"], c.decoded);
    EXPECT_EQ(document[0]["regions"][0]["sections"][0]["name"], c.decoded);
  }
  // Bytes that are never UTF-8 (an overlong form, a surrogate) leave at least one replacement.
  for (const std::string& name : {std::string("\xc0\xaf"), std::string("\xed\xa0\x80")}) {
    file_usage usage;
    usage.file = name;
    const std::string text = json_of(usage);
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << text;
    EXPECT_NE(document[0]["file"].get<std::string>().find(replacement), std::string::npos);
  }
}

}  // namespace
