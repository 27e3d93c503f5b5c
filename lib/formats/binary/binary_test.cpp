// Tests of the raw binary target: recognition only when named, its symbols, and the writer.
#include "lib/formats/binary/binary.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/core/bytes.h"
#include "lib/core/error.h"
#include "lib/core/recognise.h"
#include "lib/core/core_test_util.h"
#include "lib/formats/text/text_test_util.h"

namespace libmox {
namespace {

using testing::handle_ptr;
using testing::scratch_file;

// Opened with no target name, the file is handed straight to the binary target and still refused
// as "wrong format". Opened with "binary" named, the same ten bytes become one section at address
// 0 that starts at file offset 0.
TEST(Binary, OnlyANamedTargetReadsRawBytes) {
  scratch_file file("0123456789");
  handle_ptr by_default(mox_open_read(file.path(), nullptr));
  EXPECT_EQ(binary_vec.recognise_as[MOX_FORMAT_OBJECT](by_default.get()), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_WRONG_FORMAT);

  handle_ptr named(mox_open_read(file.path(), "binary"));
  ASSERT_TRUE(mox_recognise(named.get(), MOX_FORMAT_OBJECT));
  ASSERT_EQ(named->section_count, 1u);
  const mox_section* data = named->sections;
  EXPECT_STREQ(data->name, ".data");
  EXPECT_EQ(data->flags, 0x123u);
  EXPECT_EQ(data->size, 10u);
  EXPECT_EQ(data->vma, 0u);
  EXPECT_EQ(data->lma, 0u);
  EXPECT_EQ(data->file_pos, 0);
  EXPECT_EQ(named->symbol_count, 3u);
  char bytes[4];
  // The section covers the whole file from offset 0, so its bytes 6 to 9 are the file's characters
  // '6' to '9'.
  ASSERT_TRUE(mox_section_read(named.get(), named->sections, bytes, 6, 4));
  EXPECT_EQ(std::string(bytes, 4), "6789");
}

struct symbol_row {
  std::string name;
  mox_vma value;
  bool absolute;
};

// Sizes the table from the bound, which is in bytes, and checks that the slot after the last
// symbol is null, so the bound must leave room for that terminator. It also checks that every
// symbol is global, and records whether each one lies in the absolute section.
std::vector<symbol_row> symbols_of(mox* h) {
  std::vector<mox_symbol*> table(static_cast<std::size_t>(h->target->symbol_table_bound(h)) / sizeof(mox_symbol*));
  const std::int64_t count = h->target->read_symbol_table(h, table.data());
  std::vector<symbol_row> rows;
  for (std::int64_t i = 0; i < count; ++i) {
    EXPECT_EQ(table[i]->flags, MOX_SYM_GLOBAL);
    rows.push_back({table[i]->name, table[i]->value, mox_is_abs_section(table[i]->section)});
  }
  EXPECT_EQ(table[count], nullptr);
  return rows;
}

// Each name is "_binary_", then the name as given to the open call with '.', '/', '-' and each
// byte of a non-ASCII character turned into '_', then the suffix. For example, "./a.out" yields
// three underscores for '.', '/' and '.', and the two bytes of 'é' yield two.
TEST(Binary, SymbolsAreNamedAfterTheFileAsOpened) {
  struct {
    const char* name;
    std::string contents;
    const char* prefix;
  } cases[] = {
      {"a.out", "", "_binary_a_out_"},
      {"./a.out", "xyz", "_binary___a_out_"},
      {"fw/boot-1.bin", "12", "_binary_fw_boot_1_bin_"},
      {"caf\xc3\xa9.bin", "1", "_binary_caf___bin_"},
  };
  for (const auto& c : cases) {
    handle_ptr h(mox_open_memory(c.name, "binary", c.contents.data(), c.contents.size()));
    ASSERT_TRUE(mox_recognise(h.get(), MOX_FORMAT_OBJECT));
    const mox_vma size = c.contents.size();
    const std::string p = c.prefix;
    // Start is 0 and end is the size in bytes, both in the section; only size is absolute. For the
    // empty "a.out", end and size are both 0.
    const std::vector<symbol_row> expected = {{p + "start", 0, false}, {p + "end", size, false}, {p + "size", size, true}};
    const std::vector<symbol_row> got = symbols_of(h.get());
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(got[i].name, expected[i].name);
      EXPECT_EQ(got[i].value, expected[i].value);
      EXPECT_EQ(got[i].absolute, expected[i].absolute);
    }
  }
}

TEST(Binary, WriterPlacesSectionsByLoadAddress) {
  handle_ptr h(mox_open_memory("out.bin", "binary", "", 0));
  h->direction = MOX_DIR_BOTH;
  const mox_section_flags loaded = MOX_SEC_ALLOCATED | MOX_SEC_LOADED | MOX_SEC_HAS_CONTENTS;
  mox_section* text = mox_section_create(h.get(), ".text", loaded | MOX_SEC_CODE);
  mox_section* data = mox_section_create(h.get(), ".data", loaded | MOX_SEC_DATA);
  // .low lacks the loaded flag. Its load address 0x10 does not pull the file's base down, so its
  // position comes out below zero.
  mox_section* low = mox_section_create(h.get(), ".low", MOX_SEC_ALLOCATED | MOX_SEC_HAS_CONTENTS);
  text->lma = 0x100;
  text->size = 4;
  data->lma = 0x108;
  data->size = 2;
  low->lma = 0x10;
  low->size = 1;

  EXPECT_TRUE(binary_vec.write_section_contents(h.get(), text, "", 0, 0));
  EXPECT_EQ(h->output_started, 0u) << "a write of nothing does not fix the layout";

  testing::captured_messages captured;
  // The first write of real bytes fixes every section's file position as its load address minus
  // .text's 0x100. So .data gets 0x108 - 0x100 = 8, and .low gets 0x10 - 0x100 = -0xf0, which
  // draws the warning.
  ASSERT_TRUE(mox_section_write(h.get(), data, "DD", 0, 2));
  const std::string printed = captured.take();
  EXPECT_NE(printed.find("warning: writing section `.low' at huge (ie negative) file offset\n"), std::string::npos)
      << printed;
  EXPECT_EQ(text->file_pos, 0);
  EXPECT_EQ(data->file_pos, 8);
  EXPECT_EQ(low->file_pos, -0xf0);
  // Writes after the layout is fixed still go to the positions chosen above, so .text lands at
  // offset 0.
  ASSERT_TRUE(mox_section_write(h.get(), text, "TTTT", 0, 4));

  const auto* image = static_cast<const mox_memory_buffer*>(h->stream);
  // The image is .text's four bytes, the gap 0x104 to 0x107 as four zeros, then .data's two bytes:
  // ten in all, with nothing from .low.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image->bytes), image->size), std::string("TTTT\0\0\0\0DD", 10));
}

}  // namespace
}  // namespace libmox

namespace libmox {
namespace {

// Read back, the two written sections come out as one section from 0x100 to 0x10A: 4 bytes of
// "code", 4 of gap and 2 of data.
TEST(Binary, WhatTheWriterWritesReadsBackAsOneImage) {
  using namespace std::string_literals;
  testing::scratch_file file;
  ASSERT_TRUE(testing::write_sections(file.path(), "binary",
                                      {{".text", 0x100, "code"}, {".data", 0x108, "\x01\x02"s}}));
  handle_ptr h(mox_open_read(file.path(), "binary"));
  ASSERT_TRUE(mox_recognise(h.get(), MOX_FORMAT_OBJECT));
  ASSERT_EQ(h->section_count, 1u);
  EXPECT_EQ(h->sections->size, 10u);
  EXPECT_EQ(testing::section_text(h.get(), h->sections), "code\0\0\0\0\x01\x02"s)
      << "the gap between the sections reads as zeros";
}

}  // namespace
}  // namespace libmox
