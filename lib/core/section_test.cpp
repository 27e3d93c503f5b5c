// Tests of section creation, lookup, the list walk, reading contents and symbol classes.
#include "lib/core/section.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/target.h"
#include "lib/core/core_test_util.h"

namespace libmox {
namespace {

using testing::handle_ptr;

// Opens an in-memory handle of the "binary" target named "m.o" over the given bytes, using strlen,
// so the bytes must be NUL-terminated. It aborts instead of returning null, so every test may
// dereference the handle; the name "m.o" is what the diagnostic test at the compressed-read case
// expects to see printed.
handle_ptr memory_handle(const char* bytes = "0123456789") {
  handle_ptr h(mox_open_memory("m.o", "binary", bytes, std::strlen(bytes)));
  if (h == nullptr) std::abort();
  return h;
}

TEST(Section, StandardSectionsAreSharedAndNeverListed) {
  handle_ptr h = memory_handle();
  // Each of the four standard sections is found by its name on any handle, and the shared object
  // itself comes back rather than a new section of that name.
  for (mox_section* s : {&mox_abs_section, &mox_com_section, &mox_und_section, &mox_ind_section}) {
    EXPECT_EQ(mox_section_get_or_create(h.get(), s->name), s);
    EXPECT_EQ(s->link_output_section, s);
    EXPECT_EQ(s->symbol->section, s);
    EXPECT_EQ(s->symbol->flags, MOX_SYM_SECTION);
  }
  // Looking the standard sections up added nothing to the handle's own list.
  EXPECT_EQ(h->section_count, 0u);
  EXPECT_EQ(mox_com_section.flags, MOX_SEC_COMMON);
  // A standard section's name is taken, so plain creation with it returns null.
  EXPECT_EQ(mox_section_create(h.get(), "*COM*", MOX_SEC_NO_FLAGS), nullptr);
}

TEST(Section, CreationDuplicatesAndLookup) {
  handle_ptr h = memory_handle();
  mox_section* first = mox_section_create(h.get(), ".data", MOX_SEC_HAS_CONTENTS);
  ASSERT_NE(first, nullptr);
  // The error is cleared first, so the check below shows that the refusal itself set no error.
  mox_set_error(MOX_ERR_NONE);
  EXPECT_EQ(mox_section_create(h.get(), ".data", MOX_SEC_HAS_CONTENTS), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_NONE) << "an existing name is refused without an error";

  // A duplicate of the same name is a new section; lookup by name still returns the first, and
  // next_by_name walks from it to the duplicate and then ends.
  mox_section* second = mox_section_create_duplicate(h.get(), ".data", MOX_SEC_ALLOCATED);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(mox_section_by_name(h.get(), ".data"), first);
  EXPECT_EQ(mox_section_next_by_name(h.get(), first), second);
  EXPECT_EQ(mox_section_next_by_name(h.get(), second), nullptr);
  EXPECT_EQ(mox_section_get_or_create(h.get(), ".data"), first);

  // Index counts a handle's sections from 0, and ids given by the library-wide counter follow one
  // another.
  EXPECT_EQ(first->index, 0u);
  EXPECT_EQ(second->index, 1u);
  EXPECT_EQ(second->id, first->id + 1);
  EXPECT_EQ(first->owner, h.get());
  ASSERT_NE(first->symbol, nullptr);
  EXPECT_STREQ(first->symbol->name, ".data");
  EXPECT_EQ(first->symbol->section, first);
  // The list runs from sections (head) to last_section (tail), with prev linking back.
  EXPECT_EQ(h->sections, first);
  EXPECT_EQ(h->last_section, second);
  EXPECT_EQ(second->prev, first);
}

// The names of the sections made in order, and the order in which lookups by name return them.
std::vector<std::uint32_t> lookup_order(mox* handle, const char* name) {
  // Empty when no section has the name, as for ".d" below.
  std::vector<std::uint32_t> order;
  for (mox_section* s = mox_section_by_name(handle, name); s != nullptr; s = mox_section_next_by_name(handle, s))
    order.push_back(s->index);
  return order;
}

// Builds the same six sections twice, once indexing each as it is made and once with indexing put
// off, then checks that both give the same chains.
TEST(Section, IndexPutOffUntilTheFirstLookupGivesTheSameChains) {
  constexpr const char* names[] = {".a", ".b", ".a", ".c", ".a", ".b"};
  const auto make = [&names](bool put_off) {
    handle_ptr h = memory_handle();
    // Reserving room for six sections is what puts indexing off; index_put_off is checked as
    // nonzero below.
    if (put_off) _mox_section_table_reserve(h.get(), std::size(names));
    for (const char* name : names) EXPECT_NE(mox_section_create_duplicate(h.get(), name, MOX_SEC_NO_FLAGS), nullptr);
    return h;
  };
  handle_ptr direct = make(false);
  handle_ptr put_off = make(true);
  EXPECT_NE(put_off->section_table.index_put_off, 0u);
  // A second section of a name goes behind the first, so later ones come before earlier ones.
  const struct {
    const char* name;
    std::vector<std::uint32_t> order;
  } cases[] = {{".a", {0, 4, 2}}, {".b", {1, 5}}, {".c", {3}}, {".d", {}}};
  for (const auto& c : cases) {
    EXPECT_EQ(lookup_order(put_off.get(), c.name), c.order) << c.name;
    EXPECT_EQ(lookup_order(direct.get(), c.name), c.order) << c.name;
  }
  // The first lookup built the put-off index, so the flag is back to 0.
  EXPECT_EQ(put_off->section_table.index_put_off, 0u);

  // Renaming, asking for the next of a name, or making a section by unique name first also build it.
  handle_ptr renamed = make(true);
  // Section 0 is an ".a"; after renaming, the ".a" chain keeps only 4 and 2.
  mox_section_rename(renamed->sections, ".z");
  EXPECT_EQ(lookup_order(renamed.get(), ".z"), std::vector<std::uint32_t>{0});
  EXPECT_EQ(lookup_order(renamed.get(), ".a"), (std::vector<std::uint32_t>{4, 2}));
  handle_ptr walked = make(true);
  // next_by_name from section 0 builds the index too and gives 4, as in the direct chain.
  EXPECT_EQ(mox_section_next_by_name(walked.get(), walked->sections)->index, 4u);
  handle_ptr created = make(true);
  // Plain creation of an existing name builds the index to find it, refuses, and leaves the ".b"
  // chain as it was.
  EXPECT_EQ(mox_section_create(created.get(), ".b", MOX_SEC_NO_FLAGS), nullptr);
  EXPECT_EQ(lookup_order(created.get(), ".b"), (std::vector<std::uint32_t>{1, 5}));
}

// The id counter is library-wide, so earlier tests in this process have moved it; the check runs
// in a fresh child where the first section must get MOX_FIRST_SECTION_ID, 16.
TEST(Section, FirstSectionOfARunHasIdSixteen) {
  // The threadsafe style runs the child as a new run of the test binary, so no earlier test's
  // sections have raised the counter there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        handle_ptr h = memory_handle();
        mox_section* s = mox_section_create(h.get(), ".text", MOX_SEC_CODE);
        std::exit(s != nullptr && s->id == 16 && s->index == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// After renaming, the old name finds nothing and the new one finds the same section.
TEST(Section, RenameMovesTheEntry) {
  handle_ptr h = memory_handle();
  mox_section* s = mox_section_create(h.get(), ".old", MOX_SEC_NO_FLAGS);
  mox_section_rename(s, ".new");
  EXPECT_EQ(mox_section_by_name(h.get(), ".old"), nullptr);
  EXPECT_EQ(mox_section_by_name(h.get(), ".new"), s);
}

TEST(Section, CreationRefusedOnceOutputHasStarted) {
  handle_ptr h = memory_handle();
  // Once output has started, even duplicate creation fails and sets MOX_ERR_INVALID_OPERATION.
  h->output_started = 1;
  mox_set_error(MOX_ERR_NONE);
  EXPECT_EQ(mox_section_create_duplicate(h.get(), ".text", MOX_SEC_NO_FLAGS), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
}

// Without a counter the first unused numeric suffix from 1 is taken; with one, numbering starts at
// its value and the counter is left one past the name given.
TEST(Section, UniqueNames) {
  handle_ptr h = memory_handle();
  EXPECT_STREQ(mox_get_unique_section_name(h.get(), ".text", nullptr), ".text.1");
  ASSERT_NE(mox_section_create(h.get(), ".text.1", MOX_SEC_NO_FLAGS), nullptr);
  EXPECT_STREQ(mox_get_unique_section_name(h.get(), ".text", nullptr), ".text.2");
  int counter = 7;
  EXPECT_STREQ(mox_get_unique_section_name(h.get(), ".bss", &counter), ".bss.7");
  EXPECT_EQ(counter, 8);
}

// The buffer is filled with 'x' first, so zeros read back prove the read wrote them; all 10 bytes
// read from a 4-byte section without contents.
TEST(Section, ReadingContents) {
  handle_ptr h = memory_handle("0123456789");
  mox_section* bss = mox_section_create(h.get(), ".bss", MOX_SEC_ALLOCATED);
  bss->size = 4;
  char zeros[10];
  std::memset(zeros, 'x', sizeof zeros);
  ASSERT_TRUE(mox_section_read(h.get(), bss, zeros, 0, sizeof zeros));
  EXPECT_EQ(std::string(zeros, 10), std::string(10, '\0')) << "sections without contents read as zeros";

  mox_section* data = mox_section_create(h.get(), ".data", MOX_SEC_HAS_CONTENTS);
  data->size = 4;
  // The section covers file bytes 3..6, "3456", so offset 1 count 3 reads "456"; offset 2 count 3
  // would end at 5, past size 4, and fails with MOX_ERR_BAD_VALUE.
  data->file_pos = 3;
  char bytes[4];
  ASSERT_TRUE(mox_section_read(h.get(), data, bytes, 1, 3));
  EXPECT_EQ(std::string(bytes, 3), "456");
  mox_set_error(MOX_ERR_NONE);
  EXPECT_FALSE(mox_section_read(h.get(), data, bytes, 2, 3));
  EXPECT_EQ(mox_get_error(), MOX_ERR_BAD_VALUE);
  EXPECT_TRUE(mox_section_read(h.get(), data, nullptr, 99, 0)) << "a read of nothing always succeeds";

  // With MOX_SEC_IN_MEMORY set, the read fails with MOX_ERR_INVALID_OPERATION, and the test
  // expects the flag to be cleared afterwards.
  data->flags |= MOX_SEC_IN_MEMORY;
  EXPECT_FALSE(mox_section_read(h.get(), data, bytes, 0, 1));
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
  EXPECT_EQ(data->flags & MOX_SEC_IN_MEMORY, 0u);
}

// A section whose input is still zlib-compressed is refused by the generic reader, which prints
// the handle and section names and sets MOX_ERR_INVALID_OPERATION.
TEST(Section, CompressedInputCannotBeReadRaw) {
  handle_ptr h = memory_handle();
  mox_section* s = mox_section_create(h.get(), ".debug_info", MOX_SEC_HAS_CONTENTS);
  s->size = 4;
  s->compression_state = MOX_COMPRESSION_ZLIB_INPUT;
  char buffer[4];
  testing::captured_messages captured;
  EXPECT_FALSE(generic_read_section_contents(h.get(), s, buffer, 0, 4));
  const std::string printed = captured.take();
  EXPECT_NE(printed.find("m.o: unable to get decompressed section .debug_info\n"), std::string::npos) << printed;
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
}

// The file is 10 bytes: file_pos 4 with size 6 ends exactly at its end, while size 7 runs one byte
// past and reports MOX_ERR_FILE_TRUNCATED.
TEST(Section, ImplausibleSizes) {
  handle_ptr h = memory_handle("0123456789");
  mox_section* s = mox_section_create(h.get(), ".data", MOX_SEC_HAS_CONTENTS);
  s->file_pos = 4;
  s->size = 6;
  EXPECT_FALSE(_mox_section_size_implausible(h.get(), s));
  s->size = 7;
  EXPECT_TRUE(_mox_section_size_implausible(h.get(), s));
  EXPECT_EQ(mox_get_error(), MOX_ERR_FILE_TRUNCATED);
  // Once compressed, the size is judged against packed_size rather than the file's end: with 2
  // packed bytes the boundary lies between 109 and 110, and 110 sets MOX_ERR_BAD_VALUE.
  s->compression_state = MOX_COMPRESSION_ZLIB_INPUT;
  s->size = 109;
  s->packed_size = 2;
  EXPECT_FALSE(_mox_section_size_implausible(h.get(), s)) << "ten to one is still plausible";
  s->size = 110;
  EXPECT_TRUE(_mox_section_size_implausible(h.get(), s));
  EXPECT_EQ(mox_get_error(), MOX_ERR_BAD_VALUE);
  s->size = 100;
  EXPECT_FALSE(_mox_section_size_implausible(h.get(), s));
}

// One listed section against a count of 2 makes the walk stop with an internal error naming the
// function, exit code 1, in the child process.
TEST(Section, WalkCountMismatchIsAnInternalError) {
  handle_ptr h = memory_handle();
  ASSERT_NE(mox_section_create(h.get(), ".text", MOX_SEC_NO_FLAGS), nullptr);
  h->section_count = 2;
  EXPECT_EXIT(mox_map_over_sections(
                  h.get(), [](mox*, mox_section*, void*) {}, nullptr),
              ::testing::ExitedWithCode(1), "internal error, aborting at section.cpp:[0-9]+ in mox_map_over_sections");
  // The count is put back to match the list before the handle is closed in this process.
  h->section_count = 1;
}

TEST(Section, SymbolClasses) {
  handle_ptr h = memory_handle();
  mox_section* text = mox_section_create(h.get(), ".text", MOX_SEC_CODE | MOX_SEC_HAS_CONTENTS);
  mox_section* rodata = mox_section_create(h.get(), ".rodata", MOX_SEC_DATA | MOX_SEC_READ_ONLY | MOX_SEC_HAS_CONTENTS);
  mox_section* sdata = mox_section_create(h.get(), ".sdata", MOX_SEC_DATA | MOX_SEC_SMALL_DATA | MOX_SEC_HAS_CONTENTS);
  mox_section* bss = mox_section_create(h.get(), ".bss", MOX_SEC_ALLOCATED);
  mox_section* debug = mox_section_create(h.get(), ".debug", MOX_SEC_DEBUGGING | MOX_SEC_HAS_CONTENTS);
  mox_section* note = mox_section_create(h.get(), ".note", MOX_SEC_READ_ONLY | MOX_SEC_HAS_CONTENTS);
  mox_section* idata = mox_section_create(h.get(), ".idata$2", MOX_SEC_DATA | MOX_SEC_HAS_CONTENTS);
  mox_section* idatax = mox_section_create(h.get(), ".idatax", MOX_SEC_DATA | MOX_SEC_HAS_CONTENTS);
  struct {
    mox_section* section;
    mox_symbol_flags flags;
    char expected;
  } cases[] = {
      {nullptr, MOX_SYM_GLOBAL, '?'},
      {&mox_com_section, MOX_SYM_GLOBAL, 'C'},
      {&mox_und_section, MOX_SYM_NO_FLAGS, 'U'},
      {&mox_und_section, MOX_SYM_WEAK, 'w'},
      {&mox_und_section, MOX_SYM_WEAK | MOX_SYM_OBJECT, 'v'},
      {&mox_ind_section, MOX_SYM_GLOBAL, 'I'},
      {text, MOX_SYM_INDIRECT_FUNCTION, 'i'},
      {text, MOX_SYM_WEAK, 'W'},
      {text, MOX_SYM_WEAK | MOX_SYM_OBJECT, 'V'},
      {text, MOX_SYM_UNIQUE, 'u'},
      {text, MOX_SYM_NO_FLAGS, '?'},
      {&mox_abs_section, MOX_SYM_LOCAL, 'a'},
      {text, MOX_SYM_LOCAL, 't'},
      {text, MOX_SYM_GLOBAL, 'T'},
      {rodata, MOX_SYM_LOCAL, 'r'},
      {sdata, MOX_SYM_GLOBAL, 'G'},
      {bss, MOX_SYM_LOCAL, 'b'},
      {debug, MOX_SYM_LOCAL, 'N'},
      {note, MOX_SYM_LOCAL, 'n'},
      {idata, MOX_SYM_LOCAL, 'i'},
      {idatax, MOX_SYM_LOCAL, 'd'},
  };
  // The symbol is zero-initialised, so only its section and flags decide the class.
  for (const auto& c : cases) {
    mox_symbol symbol{};
    symbol.section = c.section;
    symbol.flags = c.flags;
    // Same flags, different names: ".idata$2" is classed 'i' where ".idatax" is 'd'.
    EXPECT_EQ(mox_symbol_class(&symbol), c.expected) << (c.section ? c.section->name : "(none)");
  }
  // A null symbol is classed '?', like one with no section.
  EXPECT_EQ(mox_symbol_class(nullptr), '?');
}

TEST(Section, DescribeSymbol) {
  handle_ptr h = memory_handle();
  mox_section* text = mox_section_create(h.get(), ".text", MOX_SEC_CODE | MOX_SEC_HAS_CONTENTS);
  text->vma = 0x100;
  mox_symbol defined{};
  defined.name = "main";
  defined.section = text;
  defined.value = 0x20;
  defined.flags = MOX_SYM_GLOBAL;
  mox_symbol_info info{};
  // The described value is the section's vma plus the symbol's value, 0x100 + 0x20 = 0x120.
  generic_describe_symbol(h.get(), &defined, &info);
  EXPECT_EQ(info.type, 'T');
  EXPECT_EQ(info.value, 0x120u);
  EXPECT_STREQ(info.name, "main");
  mox_symbol undefined{};
  undefined.name = mox_corrupt_symbol_name;
  undefined.section = &mox_und_section;
  undefined.value = 5;
  // An undefined symbol's value is reported as 0 whatever it holds, here 5, and the corrupt-name
  // marker is shown as "<corrupt>".
  generic_describe_symbol(h.get(), &undefined, &info);
  EXPECT_EQ(info.value, 0u);
  EXPECT_STREQ(info.name, "<corrupt>");
}

}  // namespace
}  // namespace libmox
