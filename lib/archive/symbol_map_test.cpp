// Tests of the symbol map readers (System V, 64-bit, BSD) and of the map the writer produces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/archive/archive_internal.h"
#include "lib/archive/archive_test_util.h"
#include "lib/core/bytes.h"
#include "lib/core/helpers.h"
#include "lib/elf/elf_test_util.h"

namespace libmox {
namespace {

using testing::ar_builder;
using testing::ar_fields;
using testing::handle_ptr;
using testing::scratch_file;

// Returns v as four big-endian bytes, the byte order in which a System V map stores its count and
// its positions.
std::string be32(std::uint64_t v) {
  std::string s(4, '\0');
  put_b32(v, s.data());
  return s;
}
// Eight big-endian bytes, used for the count and the position of the 64-bit "/SYM64/" map in the
// Layouts rows.
std::string be64(std::uint64_t v) {
  std::string s(8, '\0');
  put_b64(v, s.data());
  return s;
}
// Four little-endian bytes. bsd_map builds every field with this, so its maps suit a little-endian
// target such as elf32-avr and are refused under elf32-big in DamagedMaps.
std::string le32(std::uint64_t v) {
  std::string s(4, '\0');
  put_l32(v, s.data());
  return s;
}
// Each name is followed by a NUL, so {"main", "tick"} gives the ten bytes "main\0tick\0".
std::string nul_joined(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += n + '\0';
  return s;
}

// The layout is a big-endian entry count, one big-endian position per entry, then the names. For
// {100, 200} and {"main", "tick"} that is 4 + 8 + 10 = 22 bytes, the 22 in the "System V" row.
std::string sysv_map(const std::vector<std::uint32_t>& positions, const std::vector<std::string>& names) {
  std::string s = be32(positions.size());
  for (const std::uint32_t p : positions) s += be32(p);
  return s + nul_joined(names);
}

// A BSD map in little-endian order: (name offset, position) pairs, then the string area.
std::string bsd_map(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries, const std::string& strings) {
  // The first word is the size in bytes of the pair area (8 per entry), not the entry count, and
  // the size of the string area follows the pairs. Two entries with "main\0tick\0" take 4 + 16 + 4
  // + 10 = 34 bytes.
  std::string s = le32(8 * entries.size());
  for (const auto& [name, position] : entries) s += le32(name) + le32(position);
  return s + le32(strings.size()) + strings;
}

// Writes the bytes to a scratch file, opens it for the named target and runs only that target's
// symbol map reader, keeping its result and the error it set.
struct map_result {
  scratch_file file;
  handle_ptr handle;
  bool ok = false;
  mox_error error = MOX_ERR_NONE;

  map_result(const std::string& bytes, const char* target) : file(bytes) {
    handle.reset(mox_open_read(file.path(), target));
    // Without archive data the reader has nowhere to record the map, so ok stays false.
    if (handle == nullptr || !archive_create_data(handle.get())) return;
    // 8 is just past the archive magic, where the first member header starts. The rows expect 8
    // when no map is read and a larger value when one is consumed.
    archive_data_of(handle.get())->first_member_position = 8;
    // The reader starts from the current file position, so the file is put at the first header.
    if (mox_seek(handle.get(), 8, MOX_SEEK_SET) != 0) return;
    // Clearing the error first makes error hold only what read_symbol_map itself set.
    mox_set_error(MOX_ERR_NONE);
    ok = handle->target->read_symbol_map(handle.get());
    error = mox_get_error();
  }
  [[nodiscard]] const mox_archive_data& data() const { return *archive_data_of(handle.get()); }
};

// One expected map entry: a symbol name and the position of the member header it points at.
struct expected_entry {
  const char* name;
  std::uint64_t position;
};

TEST(SymbolMaps, Layouts) {
  // The "#1/20" header announces a 20-byte name at the front of the member data, so the 16-byte
  // "__.SYMDEF SORTED" is padded with NULs to 20.
  std::string sorted_name = "__.SYMDEF SORTED";
  sorted_name.resize(20, '\0');
  // Likewise "__.SYMDEF" is padded to the 12 bytes that "#1/12" announces.
  std::string short_name = "__.SYMDEF";
  short_name.resize(12, '\0');
  // The two names sit at string offsets 0 and 5, and the whole map is 34 bytes.
  const std::string bsd = bsd_map({{0, 200}, {5, 300}}, nul_joined({"main", "tick"}));
  struct row {
    const char* name;
    std::string bytes;
    bool has_map;
    // This is where the reader leaves first_member_position: 8 for the magic, plus 60 for each
    // consumed header, plus the consumed data and any name bytes at its front.
    std::uint64_t first_member;
    std::vector<expected_entry> entries;
  };
  // Worked sizes: "short of names" is 4 + 12 + 2 = 18, and the positions that lack a name read as
  // "". "odd size" is 4 + 4 + 3 = 11 bytes of data, yet the expected position is 12, one byte
  // further on. In "two System V maps" both maps are consumed but only the first supplies entries.
  // The 64-bit map is 8 + 8 + 4 + 4 = 24 bytes.
  const row rows[] = {
      {"no map", ar_builder{}.member("a.o/", "abcd").bytes(), false, 8, {}},
      {"System V without entries", ar_builder{}.member("/", be32(0)).bytes(), true, 8 + 60 + 4, {}},
      {"System V",
       ar_builder{}.member("/", sysv_map({100, 200}, {"main", "tick"})).bytes(),
       true,
       8 + 60 + 22,
       {{"main", 100}, {"tick", 200}}},
      {"System V short of names",
       ar_builder{}.member("/", sysv_map({100, 200, 300}, {"f"})).bytes(),
       true,
       8 + 60 + 18,
       {{"f", 100}, {"", 200}, {"", 300}}},
      {"System V of odd size",
       ar_builder{}.member("/", sysv_map({100}, {"ab"})).bytes(),
       true,
       8 + 60 + 12,
       {{"ab", 100}}},
      {"two System V maps",
       ar_builder{}.member("/", sysv_map({100}, {"a"})).member("/", sysv_map({1}, {"b"})).bytes(),
       true,
       8 + 60 + 10 + 60 + 10,
       {{"a", 100}}},
      {"64-bit",
       ar_builder{}.member("/SYM64/", be64(1) + be64(0x123456789) + nul_joined({"far"}) + std::string(4, '\0')).bytes(),
       true,
       8 + 60 + 24,
       {{"far", 0x123456789}}},
      {"BSD", ar_builder{}.member("__.SYMDEF", bsd).bytes(), true, 8 + 60 + bsd.size(), {{"main", 200}, {"tick", 300}}},
      {"BSD with a slash",
       ar_builder{}.member("__.SYMDEF/", bsd).bytes(),
       true,
       8 + 60 + bsd.size(),
       {{"main", 200}, {"tick", 300}}},
      {"BSD named #1/20",
       ar_builder{}.member(ar_fields{"#1/20", std::to_string(20 + bsd.size())}, sorted_name + bsd).bytes(),
       true,
       8 + 60 + 20 + bsd.size(),
       {{"main", 200}, {"tick", 300}}},
      {"BSD named #1/12",
       ar_builder{}.member(ar_fields{"#1/12", std::to_string(12 + bsd.size())}, short_name + bsd).bytes(),
       true,
       8 + 60 + 12 + bsd.size(),
       {{"main", 200}, {"tick", 300}}},
      // Map names are exact bytes: with anything but spaces behind the digits it is an ordinary name.
      {"#1/20x is no map name",
       ar_builder{}.member(ar_fields{"#1/20x", std::to_string(20 + bsd.size())}, sorted_name + bsd).bytes(),
       false,
       8,
       {}},
      {"#1/12 with a letter behind is no map name",
       ar_builder{}.member(ar_fields{"#1/12 x", std::to_string(12 + bsd.size())}, short_name + bsd).bytes(),
       false,
       8,
       {}},
      {"BSD 4.4 name of an ordinary member",
       ar_builder{}.member(ar_fields{"#1/12", "16"}, std::string("ordinary.o\0\0abcd", 16)).bytes(),
       false,
       8,
       {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    map_result m(r.bytes, "elf32-avr");
    // Every row must read successfully, including the rows that hold no map.
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.handle->has_symbol_map, r.has_map ? 1u : 0u);
    EXPECT_EQ(m.data().first_member_position, r.first_member);
    ASSERT_EQ(m.data().map_entry_count, r.entries.size());
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
      // Every index below map_entry_count must yield an entry.
      const std::optional<mox_map_entry> entry = archive_map_entry(m.handle.get(), static_cast<std::uint32_t>(i));
      ASSERT_TRUE(entry.has_value());
      EXPECT_STREQ(entry->name, r.entries[i].name);
      EXPECT_EQ(entry->header_position, r.entries[i].position);
    }
  }
}

TEST(SymbolMaps, DamagedMaps) {
  const std::string bsd = bsd_map({{0, 200}}, nul_joined({"main"}));
  struct row {
    const char* name;
    std::string bytes;
    const char* target;
    mox_error error;
  };
  // In "System V larger than the file" the header claims 99999 bytes but only 4 follow. In "64-bit
  // count too large", 1000 entries would need 8000 bytes of positions. In "BSD name outside the
  // strings", offset 9 lies past the 4-byte string area.
  const row rows[] = {
      {"System V shorter than its count", ar_builder{}.member("/", "ab").bytes(), "elf32-avr", MOX_ERR_NONE},
      {"System V too short for its positions", ar_builder{}.member("/", be32(5) + "abcd").bytes(), "elf32-avr",
       MOX_ERR_MALFORMED_ARCHIVE},
      {"System V larger than the file", ar_builder{}.raw(testing::ar_header({"/", "99999"}) + be32(1)).bytes(),
       "elf32-avr", MOX_ERR_MALFORMED_ARCHIVE},
      {"64-bit count too large", ar_builder{}.member("/SYM64/", be64(1000) + be64(1)).bytes(), "elf32-avr",
       MOX_ERR_MALFORMED_ARCHIVE},
      {"64-bit cut short", ar_builder{}.member("/SYM64/", "abc").bytes(), "elf32-avr", MOX_ERR_MALFORMED_ARCHIVE},
      {"BSD shorter than 8 bytes", ar_builder{}.member("__.SYMDEF", "abcd").bytes(), "elf32-avr",
       MOX_ERR_MALFORMED_ARCHIVE},
      {"BSD in the other byte order", ar_builder{}.member("__.SYMDEF", bsd).bytes(), "elf32-big", MOX_ERR_WRONG_FORMAT},
      {"BSD entry area not a multiple of 8", ar_builder{}.member("__.SYMDEF", le32(4) + std::string(8, '\0')).bytes(),
       "elf32-avr", MOX_ERR_WRONG_FORMAT},
      {"BSD name outside the strings", ar_builder{}.member("__.SYMDEF", bsd_map({{9, 200}}, "main")).bytes(),
       "elf32-avr", MOX_ERR_MALFORMED_ARCHIVE},
      // However long the name says it is, a map name cut short is refused as "#1/20" is.
      {"#1/20 name cut short", ar_builder{}.member(ar_fields{"#1/20", "40"}, "__.SYMDEF SOR", false).bytes(),
       "elf32-avr", MOX_ERR_NONE},
      {"#1/12 name cut short", ar_builder{}.member(ar_fields{"#1/12", "40"}, "__.SYMD", false).bytes(), "elf32-avr",
       MOX_ERR_NONE},
      // Past 20 bytes only the first 20 are compared, but all must be there.
      {"#1/100 name cut short",
       ar_builder{}.member(ar_fields{"#1/100", "120"}, std::string("long-member-name.o").append(12, '\0'), false).bytes(),
       "elf32-avr", MOX_ERR_NONE},
      {"#1/64 header cut short", ar_builder{}.raw(testing::ar_header({"#1/64", "80"}).substr(0, 50)).bytes(),
       "elf32-avr", MOX_ERR_NONE},
      {"BSD larger than the file", ar_builder{}.raw(testing::ar_header({"__.SYMDEF", "99999"}) + bsd).bytes(),
       "elf32-avr", MOX_ERR_FILE_TRUNCATED},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    map_result m(r.bytes, r.target);
    EXPECT_FALSE(m.ok);
    // Rows marked MOX_ERR_NONE check only that the read fails, not which error it set.
    if (r.error != MOX_ERR_NONE) EXPECT_EQ(m.error, r.error);
    // A failed read leaves no entries behind.
    EXPECT_EQ(m.data().map_entry_count, 0u);
    // The recogniser turns any of these into a refusal.
    mox_set_error(MOX_ERR_NONE);
    // Rewinds to the magic so that the archive recogniser runs over the whole file.
    ASSERT_EQ(mox_seek(m.handle.get(), 0, MOX_SEEK_SET), 0);
    EXPECT_EQ(m.handle->target->recognise_as[MOX_FORMAT_ARCHIVE](m.handle.get()), nullptr);
    // Whatever error the reader set, for example MOX_ERR_MALFORMED_ARCHIVE, the recogniser reports
    // MOX_ERR_WRONG_FORMAT.
    EXPECT_EQ(mox_get_error(), MOX_ERR_WRONG_FORMAT);
  }
}

// The writer's map lists the global and common symbols of each object member at its header.
TEST(SymbolMaps, WrittenMapIsReadBack) {
  testing::elf32_builder object;
  object.little().machine(83).section(".text", 1, 6, 4);
  // A local, then a global function and a common object.
  object.symbols({{"hidden", 0, 0, 0x01, 1}, {"start", 0, 0, 0x12, 1}, {"buffer", 1, 16, 0x11, 0xfff2}}, 2);
  const auto bytes = object.build();
  const std::string text = "not an object";
  scratch_file out;
  mox* archive = mox_open_write(out.path(), "elf32-avr");
  ASSERT_NE(archive, nullptr);
  archive->flags |= MOX_REPRODUCIBLE_OUTPUT;
  // Asks the writer to put a symbol map into the archive.
  archive->has_symbol_map = 1;
  ASSERT_TRUE(mox_set_format(archive, MOX_FORMAT_ARCHIVE));
  // notes.txt is not an object and must add no entries, so every map entry has to lead to obj.o.
  ASSERT_TRUE(mox_archive_add_member(archive, mox_open_memory("notes.txt", nullptr, text.data(), text.size())));
  ASSERT_TRUE(mox_archive_add_member(archive, mox_open_memory("obj.o", nullptr, bytes.data(), bytes.size())));
  ASSERT_TRUE(mox_close(archive));

  // No target is named here, so recognition has to choose one from the file itself.
  handle_ptr h(mox_open_read(out.path(), nullptr));
  ASSERT_TRUE(mox_recognise(h.get(), MOX_FORMAT_ARCHIVE));
  ASSERT_EQ(h->has_symbol_map, 1u);
  const mox_archive_data* data = archive_data_of(h.get());
  // Two entries: the local "hidden" is left out, and "start" and "buffer" follow in symbol table
  // order.
  ASSERT_EQ(data->map_entry_count, 2u);
  EXPECT_STREQ(archive_map_entry(h.get(), 0).value().name, "start");
  EXPECT_STREQ(archive_map_entry(h.get(), 1).value().name, "buffer");
  // Following each map entry to its member must reach obj.o, the second member, not notes.txt.
  for (std::uint32_t i = 0; i < 2; ++i) {
    mox* member = h->target->member_at_index(h.get(), i);
    ASSERT_NE(member, nullptr);
    EXPECT_STREQ(member->file_name, "obj.o");
  }
}

}  // namespace
}  // namespace libmox
