// Tests of the symbol-version tables of shared objects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/elf/elf.h"
#include "lib/elf/elf_internal.h"
#include "lib/elf/elf_test_util.h"

namespace libmox {
namespace {

using testing::count_of;
using testing::fixture_bytes;
using testing::recognise_named;

struct named_version {
  std::string symbol;
  std::string version;
};

// Reads the dynamic symbols and names each one's version.
std::vector<named_version> dynamic_versions(mox* handle) {
  // The bound counts bytes, not symbols. Dividing by the pointer size and adding 1 gives a slot
  // count that covers the terminator.
  const std::int64_t bound = handle->target->dynamic_symbol_table_bound(handle);
  EXPECT_GT(bound, 0);
  std::vector<mox_symbol*> table(static_cast<std::size_t>(bound) / sizeof(mox_symbol*) + 1);
  const std::int64_t count = handle->target->read_dynamic_symbols(handle, table.data());
  EXPECT_GE(count, 0);
  std::vector<named_version> out;
  for (std::int64_t i = 0; i < count; ++i) {
    const auto* symbol = reinterpret_cast<const elf_mox_symbol*>(table[static_cast<std::size_t>(i)]);
    const char* version = elf_symbol_version_name(handle, symbol->version, nullptr);
    // "?" marks a version that elf_symbol_version_name could not name, so a failed comparison
    // shows it.
    out.push_back({symbol->symbol.name, version == nullptr ? "?" : version});
  }
  return out;
}

// EXPECT_EQ on vectors of named_version needs this operator.
bool operator==(const named_version& a, const named_version& b) {
  return a.symbol == b.symbol && a.version == b.version;
}

// Reading the dynamic symbols loads the version tables that the later checks inspect.
TEST(ElfVersions, DefinitionsName) {
  const auto r = recognise_named("arm-versions.so", fixture_bytes("arm-versions.so"));
  ASSERT_TRUE(r.recognised) << r.messages;
  EXPECT_EQ(dynamic_versions(r.handle.get()), (std::vector<named_version>{{"bar", "V1"}, {"foo", "V2"}}));
  const elf_version_tables* tables = elf_data(r.handle.get())->versions;
  ASSERT_NE(tables, nullptr);
  ASSERT_EQ(tables->definition_count, 3U);
  // The first definition is the file's own name, marked as the base version.
  EXPECT_STREQ(tables->definitions[0].name, "libv.so");
  EXPECT_EQ(tables->definitions[0].index, 1U);
  EXPECT_EQ(tables->definitions[0].flags, 1U);
  EXPECT_STREQ(tables->definitions[1].name, "V1");
  EXPECT_STREQ(tables->definitions[2].name, "V2");
  EXPECT_EQ(tables->need_count, 0U);
}

TEST(ElfVersions, NeedsName) {
  const auto r = recognise_named("arm-needs.so", fixture_bytes("arm-needs.so"));
  ASSERT_TRUE(r.recognised) << r.messages;
  // "call" gets an empty version name, which elf_symbol_version_name returns for index 0 or 1.
  EXPECT_EQ(dynamic_versions(r.handle.get()), (std::vector<named_version>{{"call", ""}, {"foo", "V2"}, {"bar", "V1"}}));
  const elf_version_tables* tables = elf_data(r.handle.get())->versions;
  ASSERT_NE(tables, nullptr);
  ASSERT_EQ(tables->need_count, 2U);
  for (std::uint32_t i = 0; i < tables->need_count; ++i) EXPECT_STREQ(tables->needs[i].file, "libv.so");
  EXPECT_EQ(tables->definition_count, 0U);
}

TEST(ElfVersions, HiddenBit) {
  const auto r = recognise_named("arm-versions.so", fixture_bytes("arm-versions.so"));
  ASSERT_TRUE(r.recognised);
  // Dynamic symbols are never read here, so the tables are loaded explicitly.
  ASSERT_TRUE(elf_load_version_tables(r.handle.get()));
  bool hidden = false;
  // 0x8002 is index 2 with the hidden bit set, 3 is index 3 without it, and 9 matches no entry.
  EXPECT_STREQ(elf_symbol_version_name(r.handle.get(), 0x8002, &hidden), "V1");
  EXPECT_TRUE(hidden);
  EXPECT_STREQ(elf_symbol_version_name(r.handle.get(), 3, &hidden), "V2");
  EXPECT_FALSE(hidden);
  EXPECT_EQ(elf_symbol_version_name(r.handle.get(), 9, &hidden), nullptr);
}

// Damage one field of a version table and expect the reader to refuse the dynamic symbols.
TEST(ElfVersions, InvalidEntries) {
  struct test_case {
    const char* fixture;
    bool definitions;
    std::size_t field;  // offset within the table's first record
    std::uint8_t value;
    const char* message;
  };
  // Version 2 fails the check that the version is 1. Writing 0xF0 into the first byte of an aux
  // offset is meant to move the aux record past the table's end.
  const test_case cases[] = {
      {"arm-versions.so", true, 0, 2, "arm-versions.so: .zot.version_d invalid entry\n"},      // vd_version
      {"arm-versions.so", true, 12, 0xF0, "arm-versions.so: .zot.version_d invalid entry\n"},  // vd_aux
      {"arm-needs.so", false, 0, 2, "arm-needs.so: .zot.version_r invalid entry\n"},           // vn_version
      {"arm-needs.so", false, 8, 0xF0, "arm-needs.so: .zot.version_r invalid entry\n"},        // vn_aux
  };
  for (const test_case& c : cases) {
    std::vector<std::uint8_t> image = fixture_bytes(c.fixture);
    // A clean recognition finds the table's file offset, and the damaged byte is placed there.
    const auto clean = recognise_named(c.fixture, image);
    ASSERT_TRUE(clean.recognised) << c.fixture;
    const elf_file_data& data = *elf_data(clean.handle.get());
    const std::uint64_t at = (c.definitions ? data.verdef_header : data.verneed_header).sh_offset + c.field;
    ASSERT_LT(at, image.size());
    image[at] = c.value;
    const auto r = recognise_named(c.fixture, image);
    ASSERT_TRUE(r.recognised) << c.fixture;
    mox* h = r.handle.get();
    std::vector<mox_symbol*> table(16);
    testing::captured_messages captured;
    mox_set_error(MOX_ERR_NONE);
    // Reading must fail with -1 and print the message exactly once, so the error is reported a
    // single time.
    EXPECT_EQ(h->target->read_dynamic_symbols(h, table.data()), -1) << c.message;
    const std::string messages = captured.take();
    EXPECT_EQ(count_of(messages, c.message), 1U) << messages;
    EXPECT_EQ(mox_get_error(), MOX_ERR_BAD_VALUE);
  }
}

}  // namespace
}  // namespace libmox
