// What each text writer writes is recognised again as the same sections: same addresses, same
// bytes, and the start address where the format has one.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/core/recognise.h"
#include "lib/formats/text/text_test_util.h"

namespace libmox {
namespace {

using namespace std::string_literals;
using testing::ramp;
using testing::handle_ptr;
using testing::output_section;
using testing::scratch_file;
using testing::section_text;
using testing::write_sections;

/// Tekhex carries zeros and section names, which the other two do not; 300 bytes also span
/// several of its records.
std::string with_zeros() {
  std::string bytes;
  for (unsigned i = 0; i < 300; ++i) bytes += static_cast<char>(i % 7 == 0 ? 0 : i);
  return bytes;
}

struct written_case {
  const char* target;
  std::vector<output_section> sections;
  mox_vma entry;
  bool keeps_names;
};

class WrittenReadsBack : public ::testing::TestWithParam<written_case> {};

TEST_P(WrittenReadsBack, AsTheSameSections) {
  const written_case& c = GetParam();
  scratch_file file;
  ASSERT_TRUE(write_sections(file.path(), c.target, c.sections, c.entry));
  handle_ptr h(mox_open_read(file.path(), nullptr));
  ASSERT_TRUE(mox_recognise(h.get(), MOX_FORMAT_OBJECT));
  EXPECT_STREQ(h->target->name, c.target);
  EXPECT_EQ(h->entry_address, c.entry);
  ASSERT_EQ(h->section_count, c.sections.size());
  mox_section* s = h->sections;
  for (const auto& expected : c.sections) {
    if (c.keeps_names) EXPECT_STREQ(s->name, expected.name);
    EXPECT_EQ(s->vma, expected.lma) << expected.name;
    EXPECT_EQ(section_text(h.get(), s), expected.bytes) << expected.name;
    s = s->next;
  }
}

// The addresses need an extended address record (0x12000) and 32 bits (0x820000).
const std::vector<output_section> spread = {
    {".text", 0, ramp(0, 200)}, {".data", 0x12000, ramp(7, 33)}, {".high", 0x820000, ramp(1, 222)}};

INSTANTIATE_TEST_SUITE_P(TextTargets, WrittenReadsBack,
                         ::testing::Values(written_case{"ihex", spread, 0x44, false},
                                           written_case{"srec", spread, 0x44, false},
                                           written_case{"tekhex",
                                                        {{".text", 0x1F80, with_zeros()}, {".data", 0x800100, "\x05\x06"s}},
                                                        0,
                                                        true}),
                         [](const ::testing::TestParamInfo<written_case>& info) { return std::string(info.param.target); });

}  // namespace
}  // namespace libmox
