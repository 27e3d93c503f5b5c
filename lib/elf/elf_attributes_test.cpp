// Tests of the object-attributes reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/elf/elf.h"
#include "lib/elf/elf_internal.h"
#include "lib/elf/elf_test_util.h"

namespace libmox {
namespace {

using bytes = std::vector<std::uint8_t>;
using testing::elf32_builder;
using testing::recognise_object;

void append(bytes& out, const bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Attribute strings and vendor names are read as NUL-terminated, so the terminator is appended.
bytes text(const char* s) {
  bytes b(s, s + std::strlen(s));
  b.push_back(0);
  return b;
}

// Little-endian, to match the .little() object, since the reader takes lengths through the
// target's header_get32.
bytes word(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// A tagged group of attributes: the tag, a length that covers the whole group, the attributes.
bytes group(std::uint8_t tag, const bytes& body) {
  // The length counts the one tag byte, the four length bytes and the body. read_vendor rejects
  // any length shorter than the tag and length field it has just read.
  bytes out{tag};
  append(out, word(static_cast<std::uint32_t>(5 + body.size())));
  append(out, body);
  return out;
}

// A vendor's length covers its own four length bytes plus the name and the groups; the parser
// rejects anything under 4.
bytes vendor(const char* name, const bytes& groups) {
  bytes body = text(name);
  append(body, groups);
  bytes out = word(static_cast<std::uint32_t>(4 + body.size()));
  append(out, body);
  return out;
}

bytes attributes_section() {
  // This decodes as four attributes. Tag 4 carries number 2, and tag 5 carries "abc". Tag 32
  // carries both number 1 and "zot". The last is tag 0xAC 0x02 = 44 + 2·128 = 300, with number
  // 0x81 0x01 = 1 + 128 = 129.
  bytes file_attrs{4, 2, 5, 'a', 'b', 'c', 0, 32, 1, 'z', 'o', 't', 0, 0xAC, 0x02, 0x81, 0x01};
  bytes zot = group(1, file_attrs);
  // Group tag 2 is not the file tag, so read_vendor skips the whole group by its length.
  append(zot, group(2, {1, 0, 4, 9}));  // section attributes are not kept
  // The leading format-version byte must be 'A', or nothing in the section is read.
  bytes out{'A'};
  append(out, vendor("zot", zot));
  append(out, vendor("acme", group(1, {6, 7})));
  return out;
}

struct attribute_row {
  std::string vendor;
  std::uint64_t tag;
  std::uint64_t number;
  std::string text;
  bool operator==(const attribute_row&) const = default;
};

std::vector<attribute_row> rows_of(mox* handle) {
  std::vector<attribute_row> rows;
  // The list is walked head to tail; read_attribute appends at the tail, so rows come out in
  // section order.
  for (const elf_object_attribute* a = elf_data(handle)->attributes; a != nullptr; a = a->next)
    rows.push_back({a->vendor, a->tag, a->number, a->text == nullptr ? "" : a->text});
  return rows;
}

// The section type is SHT_ZOT_ATTRIBUTES, the attributes type that the AVR parameters name.
testing::recognition with_attributes(const bytes& contents) {
  return recognise_object(elf32_builder{}
                              .little()
                              .machine(EM_AVR)
                              .section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4)
                              .section(".zot.attributes", SHT_ZOT_ATTRIBUTES, 0, 0)
                              .contents(contents)
                              .build());
}

TEST(ElfAttributes, FileAttributesOfEveryVendor) {
  const auto r = with_attributes(attributes_section());
  ASSERT_TRUE(r.recognised) << r.messages;
  // Tag 5 is odd, so only its text is read and its number stays 0. Tags 4, 300 and 6 are even and
  // carry only numbers.
  EXPECT_EQ(
      rows_of(r.handle.get()),
      (std::vector<attribute_row>{
          {"zot", 4, 2, ""}, {"zot", 5, 0, "abc"}, {"zot", 32, 1, "zot"}, {"zot", 300, 129, ""}, {"acme", 6, 7, ""}}));
  const elf_object_attribute* found = elf_find_object_attribute(r.handle.get(), "acme", 6);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->number, 7U);
  // A lookup must match both vendor and tag; tag 6 exists only under "acme".
  EXPECT_EQ(elf_find_object_attribute(r.handle.get(), "zot", 6), nullptr);
  // The section is reported like any other.
  const mox_section* section = mox_section_by_name(r.handle.get(), ".zot.attributes");
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(section->size, attributes_section().size());
}

TEST(ElfAttributes, DamageKeepsWhatCameBefore) {
  bytes truncated = attributes_section();
  // The "acme" vendor is 16 bytes (length word, "acme\0", a 7-byte group), so it now claims 16
  // with 13 left. The four "zot" attributes were appended before that check fails.
  truncated.resize(truncated.size() - 3);  // the second vendor's group now runs past the end
  bytes other_version = attributes_section();
  // The version check fails before any vendor is read, so nothing is kept.
  other_version[0] = 'B';
  bytes open_text = {'A'};
  // text() finds no NUL inside the group, so read_attribute fails on the first attribute.
  append(open_text, vendor("zot", group(1, {5, 'a', 'b'})));  // a string without its NUL
  struct test_case {
    const char* name;
    bytes contents;
    std::size_t kept;
  };
  const test_case cases[] = {{"truncated", truncated, 4},
                             {"other version", other_version, 0},
                             {"unterminated string", open_text, 0},
                             {"empty", {}, 0}};
  for (const test_case& c : cases) {
    const auto r = with_attributes(c.contents);
    // Damaged or empty attributes never stop the object from being recognised; only the kept list
    // is affected.
    ASSERT_TRUE(r.recognised) << c.name;
    EXPECT_EQ(rows_of(r.handle.get()).size(), c.kept) << c.name;
  }
}

}  // namespace
}  // namespace libmox
