// Tests of the output opener and of choosing the kind of file an output handle becomes.
#include "lib/core/output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>
#include <string>

#include "lib/core/core_test_util.h"
#include "lib/core/error.h"
#include "lib/core/recognise.h"
#include "lib/core/target.h"

namespace libmox {
namespace {

using testing::handle_ptr;
using testing::scratch_file;

// Reads the whole file in binary mode, one byte at a time; a file that cannot be opened gives an
// empty string, so the comparison below fails instead of the test crashing.
std::string contents_of(const char* path) {
  std::string text;
  if (FILE* f = std::fopen(path, "rb")) {
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    std::fclose(f);
  }
  return text;
}

TEST(OutputOpen, ReplacesTheFileAndWritesOnClose) {
  scratch_file file("old contents that must go");
  mox* h = mox_open_write(file.path(), "ihex");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->direction, MOX_DIR_WRITE);
  EXPECT_STREQ(h->target->name, "ihex");
  // The kind stays unknown until mox_set_format is called, and create_as is run only from that
  // unknown state.
  EXPECT_EQ(h->format, MOX_FORMAT_UNKNOWN);
  ASSERT_TRUE(mox_set_format(h, MOX_FORMAT_OBJECT));
  // mox_set_format returns true without calling create_as again when the handle already has the
  // kind asked for.
  EXPECT_TRUE(mox_set_format(h, MOX_FORMAT_OBJECT)) << "asking again for the same kind changes nothing";
  // A different kind is refused once one is set, and the error is set to say so.
  EXPECT_FALSE(mox_set_format(h, MOX_FORMAT_ARCHIVE));
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
  ASSERT_TRUE(mox_close(h));
  // The file held old text before the open, so this also shows it was replaced: an object with no
  // sections writes only the Intel HEX end-of-file record, with CR LF.
  EXPECT_EQ(contents_of(file.path()), ":00000001FF\r\n");
}

TEST(OutputOpen, RefusesWhatCannotBeWritten) {
  scratch_file file;
  EXPECT_EQ(mox_open_write(file.path(), "no-such-target"), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_TARGET);
  // The target is valid, so the failure comes from the cache creating the file in a missing
  // directory.
  EXPECT_EQ(mox_open_write("/nonexistent-directory/out.hex", "ihex"), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_SYSTEM_CALL);

  handle_ptr h(mox_open_write(file.path(), "srec"));
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(mox_set_format(h.get(), MOX_FORMAT_CORE)) << "S-record files are objects only";
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
  // Format is assigned only after create_as succeeds, so a refused kind leaves the handle unknown.
  EXPECT_EQ(h->format, MOX_FORMAT_UNKNOWN);

  const char bytes[] = ":00000001FF\n";
  // The size leaves out the string's terminating NUL.
  handle_ptr reading(mox_open_memory("in.hex", "ihex", bytes, sizeof bytes - 1));
  // mox_set_format refuses any handle that mox_is_writable rejects.
  EXPECT_FALSE(mox_set_format(reading.get(), MOX_FORMAT_OBJECT)) << "a handle opened for reading";
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
}

// Sections are made and sized first; once contents are written none can be added.
TEST(OutputOpen, SectionsComeBeforeContents) {
  for (const char* target : {"srec", "ihex", "binary", "verilog", "tekhex"}) {
    SCOPED_TRACE(target);
    scratch_file file;
    handle_ptr h(mox_open_write(file.path(), target));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(mox_set_format(h.get(), MOX_FORMAT_OBJECT));
    mox_section* text = mox_section_create(h.get(), ".text", MOX_SEC_ALLOCATED | MOX_SEC_HAS_CONTENTS | MOX_SEC_LOADED);
    ASSERT_NE(text, nullptr);
    ASSERT_TRUE(mox_section_set_size(text, 4));
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    ASSERT_TRUE(mox_section_write(h.get(), text, bytes, 0, sizeof bytes));
    // Each call runs in this initializer, in order, and only whether it was refused is kept for
    // checking below.
    const struct {
      const char* what;
      bool refused;
    } late[] = {
        {"create", mox_section_create(h.get(), ".data", MOX_SEC_ALLOCATED) == nullptr},
        {"get or create", mox_section_get_or_create(h.get(), ".data") == nullptr},
        {"duplicate", mox_section_create_duplicate(h.get(), ".text", MOX_SEC_ALLOCATED) == nullptr},
        {"resize", !mox_section_set_size(text, 8)},
    };
    for (const auto& l : late) {
      SCOPED_TRACE(l.what);
      EXPECT_TRUE(l.refused);
    }
    // Clearing the error first shows that the refusal sets INVALID_OPERATION itself rather than
    // leaving an earlier error in place.
    mox_set_error(MOX_ERR_NONE);
    EXPECT_EQ(mox_section_create(h.get(), ".data", MOX_SEC_ALLOCATED), nullptr);
    EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
  }
}

// Symbols read from an object go into a symbol listing at their place in the output: the address
// of the output section of their section's name is added, and undefined symbols are left out.
TEST(OutputSymbols, InputSymbolsAreWrittenAtTheirOutputPlace) {
  // The fixture is found under the source directory named by the environment, or under the current
  // directory when that is unset.
  const char* source = std::getenv("ZOT_SOURCE_DIR");
  const std::string input_path = std::string(source != nullptr ? source : ".") + "/tests/fixtures/avr-m328p.o";
  handle_ptr input(mox_open_read(input_path.c_str(), nullptr));
  ASSERT_NE(input, nullptr);
  ASSERT_TRUE(mox_recognise(input.get(), MOX_FORMAT_OBJECT));
  // The bound is in bytes, so dividing by the pointer size gives the number of slots.
  std::vector<mox_symbol*> symbols(static_cast<std::size_t>(mox_symbol_table_bound(input.get())) / sizeof(mox_symbol*));
  const std::int64_t count = mox_read_symbol_table(input.get(), symbols.data());
  ASSERT_GT(count, 0);
  // The fixture's C source: step in .text; tick_count, then the two-byte limits, in .data; banner in .rodata.
  const struct {
    const char* name;
    std::uint64_t address;
  } placed[] = {{"step", 0x100}, {"tick_count", 0x200}, {"limits", 0x201}, {"banner", 0x300}};
  for (const char* target : {"symbolsrec", "tekhex"}) {
    SCOPED_TRACE(target);
    scratch_file file;
    mox* out = mox_open_write(file.path(), target);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(mox_set_format(out, MOX_FORMAT_OBJECT));
    // The sections are placed 0x100 apart: .text at 0x100, .data at 0x200, .rodata at 0x300. So
    // limits, one byte into .data after tick_count, is expected at 0x200 + 1 = 0x201.
    std::uint64_t address = 0x100;
    for (const char* name : {".text", ".data", ".rodata"}) {
      mox_section* s = mox_section_create(out, name, MOX_SEC_ALLOCATED | MOX_SEC_LOADED | MOX_SEC_HAS_CONTENTS);
      ASSERT_NE(s, nullptr);
      s->vma = s->lma = address;
      address += 0x100;
      ASSERT_TRUE(mox_section_set_size(s, 2));
    }
    ASSERT_TRUE(mox_set_output_symbols(out, symbols.data(), static_cast<std::uint32_t>(count)));
    // The symbols are handed over before any contents are written, since writing contents closes
    // off section changes.
    ASSERT_TRUE(mox_section_write(out, out->sections, "ab", 0, 2));
    ASSERT_TRUE(mox_close(out));

    // Naming the target makes recognition try it before any other.
    handle_ptr back(mox_open_read(file.path(), target));
    ASSERT_TRUE(mox_recognise(back.get(), MOX_FORMAT_OBJECT));
    std::vector<mox_symbol*> read(static_cast<std::size_t>(mox_symbol_table_bound(back.get())) / sizeof(mox_symbol*));
    const std::int64_t read_count = mox_read_symbol_table(back.get(), read.data());
    ASSERT_GE(read_count, 0);
    std::map<std::string, std::uint64_t> addresses;
    for (std::int64_t i = 0; i < read_count; ++i) {
      const mox_symbol* s = read[static_cast<std::size_t>(i)];
      // A symbol with no section keeps its value as its address; a repeated name overwrites the
      // earlier entry.
      addresses[s->name] = s->value + (s->section != nullptr ? s->section->vma : 0);
    }
    for (const auto& p : placed) {
      SCOPED_TRACE(p.name);
      // Tekhex has no symbol type for read-only data.
      if (std::string(target) == "tekhex" && std::string(p.name) == "banner") continue;
      ASSERT_EQ(addresses.count(p.name), 1u);
      EXPECT_EQ(addresses[p.name], p.address);
    }
    // Per the test's rule that undefined symbols are left out, this name must not appear in the
    // listing.
    EXPECT_EQ(addresses.count("__do_copy_data"), 0u);
  }
}

}  // namespace
}  // namespace libmox
