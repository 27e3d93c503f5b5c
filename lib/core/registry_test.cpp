// Tests of the registry, target selection by name, default and environment, and flavour names.
#include "lib/core/registry.h"
#include "lib/core/target.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lib/core/error.h"
#include "lib/core/core_test_util.h"

namespace libmox {
namespace {

// Checks the first ten registry slots against rows of expected values in recognition order, so
// reordering the registry or changing any vector's fields fails here until the rows are updated to
// match.
TEST(Target, RegistryOrderAndValues) {
  struct row {
    const char* name;
    mox_flavour flavour;
    mox_endian order;
    mox_flagword handle_mask;
    mox_section_flags section_mask;
    char pad;
    unsigned name_max;
    unsigned priority;
    const char* alternative;
  };
  const row rows[] = {
      {"elf32-avr", MOX_FLAVOUR_ELF, MOX_LITTLE_ENDIAN, 0xcec1ff, 0x3c1a13f, '/', 15, 1, nullptr},
      {"elf32-little", MOX_FLAVOUR_ELF, MOX_LITTLE_ENDIAN, 0xcec1ff, 0x3c1a13f, '/', 15, 2, "elf32-big"},
      {"elf32-big", MOX_FLAVOUR_ELF, MOX_BIG_ENDIAN, 0xcec1ff, 0x3c1a13f, '/', 15, 2, "elf32-little"},
      {"srec", MOX_FLAVOUR_SREC, MOX_UNKNOWN_ENDIAN, 0x2, 0x173, ' ', 16, 0, nullptr},
      {"symbolsrec", MOX_FLAVOUR_SREC, MOX_UNKNOWN_ENDIAN, 0x12, 0x173, ' ', 16, 0, nullptr},
      {"verilog", MOX_FLAVOUR_VERILOG, MOX_UNKNOWN_ENDIAN, 0x2, 0x173, ' ', 16, 0, nullptr},
      {"tekhex", MOX_FLAVOUR_TEKHEX, MOX_UNKNOWN_ENDIAN, 0x12, 0x173, ' ', 16, 0, nullptr},
      {"binary", MOX_FLAVOUR_UNKNOWN, MOX_UNKNOWN_ENDIAN, 0x2, 0x173, ' ', 16, 255, nullptr},
      {"ihex", MOX_FLAVOUR_IHEX, MOX_UNKNOWN_ENDIAN, 0x0, 0x103, ' ', 16, 0, nullptr},
      {"plugin", MOX_FLAVOUR_UNKNOWN, MOX_LITTLE_ENDIAN, 0x1ff, 0x177, '/', 15, 255, nullptr},
  };
  // Ten rows plus the null terminator must equal MOX_REGISTRY_LENGTH of 11, so adding a target
  // without adding a row fails to compile.
  static_assert(std::size(rows) + 1 == MOX_REGISTRY_LENGTH);
  // Read through header_get16 and data_get16, these two bytes give 0x3412 on a little-endian
  // target and 0x1234 on every other target.
  const unsigned char word[2] = {0x12, 0x34};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const mox_target* t = mox_target_registry[i];
    const row& r = rows[i];
    SCOPED_TRACE(r.name);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, r.name);
    EXPECT_EQ(t->flavour, r.flavour);
    EXPECT_EQ(t->data_order, r.order);
    EXPECT_EQ(t->header_order, r.order);
    EXPECT_EQ(t->handle_flags_mask, r.handle_mask);
    EXPECT_EQ(t->section_flags_mask, r.section_mask);
    EXPECT_EQ(t->member_pad_char, r.pad);
    EXPECT_EQ(t->member_name_max, r.name_max);
    EXPECT_EQ(t->recognition_priority, r.priority);
    EXPECT_EQ(t->symbol_prefix, 0);
    EXPECT_TRUE(t->keeps_section_symbols);
    if (r.alternative == nullptr)
      EXPECT_EQ(t->alternative_target, nullptr);
    else
      EXPECT_STREQ(t->alternative_target->name, r.alternative);
    // Unknown byte orders use the big-endian routines.
    const std::uint64_t expected = r.order == MOX_LITTLE_ENDIAN ? 0x3412 : 0x1234;
    EXPECT_EQ(t->header_get16(word), expected);
    EXPECT_EQ(t->data_get16(word), expected);
  }
  // Slot 10 is the terminator at which every walk of the registry stops.
  EXPECT_EQ(mox_target_registry[10], nullptr);
}

// The array comes from mox_heap_alloc and belongs to the caller, which releases it with std::free.
// No name repeats, because elf32-avr occurs only in the first slot.
TEST(Target, ListOfNames) {
  const char** names = mox_list_target_names();
  ASSERT_NE(names, nullptr);
  std::string joined;
  for (const char** n = names; *n != nullptr; ++n) joined += std::string(" ") + *n;
  std::free(names);
  EXPECT_EQ(joined, " elf32-avr elf32-little elf32-big srec symbolsrec verilog tekhex binary ihex plugin");
}

// ZOTTARGET is cleared so that a null name reaches the default rather than the environment. The
// cases share one handle and run in order, and the last one leaves the handle on binary, which the
// failure checks below rely on.
TEST(Target, SelectionByName) {
  unsetenv("ZOTTARGET");
  testing::handle_ptr h(_mox_new_handle());
  struct {
    const char* name;
    const char* expected;
    unsigned by_default;
  } cases[] = {
      {nullptr, "elf32-avr", 1},      {"default", "elf32-avr", 1}, {"elf32-avr", "elf32-avr", 0},
      {"avr-foo-bar", "elf32-avr", 0}, {"srec", "srec", 0},         {"binary", "binary", 0},
  };
  for (const auto& c : cases) {
    const mox_target* t = mox_select_target(c.name, h.get());
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, c.expected);
    EXPECT_EQ(h->target, t);
    EXPECT_EQ(h->target_by_default, c.by_default);
  }
  // Name matching is case-sensitive. An empty name is neither null nor "default", so it is looked
  // up and fails. The test expects "avr-elf" not to pass the "avr-*-*" triple pattern.
  for (const char* bad : {"Elf32-avr", "avr-elf", "nope", ""}) {
    // Clearing the error first shows that the code checked below was set by this call.
    mox_set_error(MOX_ERR_NONE);
    EXPECT_EQ(mox_select_target(bad, h.get()), nullptr) << bad;
    EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_TARGET);
    EXPECT_STREQ(h->target->name, "binary") << "a failed selection leaves the target alone";
  }
}

// With no name given, the environment variable is read. "srec" counts as an explicit choice, while
// "default" takes the default path and marks the handle. The variable is removed at the end so
// later tests are not affected.
TEST(Target, EnvironmentNamesTheTargetWhenNoneIsGiven) {
  testing::handle_ptr h(_mox_new_handle());
  setenv("ZOTTARGET", "srec", 1);
  EXPECT_STREQ(mox_select_target(nullptr, h.get())->name, "srec");
  EXPECT_EQ(h->target_by_default, 0u);
  setenv("ZOTTARGET", "default", 1);
  EXPECT_STREQ(mox_select_target(nullptr, h.get())->name, "elf32-avr");
  EXPECT_EQ(h->target_by_default, 1u);
  unsetenv("ZOTTARGET");
}

TEST(Target, DefaultTarget) {
  // "avr-unknown-none" differs from the current default's name, so it goes through the lookup and
  // resolves to elf32-avr through the triple pattern.
  EXPECT_TRUE(mox_make_default_target("avr-unknown-none"));
  EXPECT_STREQ(mox_default_target()->name, "elf32-avr");
  mox_set_error(MOX_ERR_NONE);
  // A failed lookup sets the error and leaves the default target unchanged.
  EXPECT_FALSE(mox_make_default_target("no-such-target"));
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_TARGET);
  EXPECT_STREQ(mox_default_target()->name, "elf32-avr");
}

TEST(Target, FlavourNames) {
  EXPECT_STREQ(mox_flavour_name(MOX_FLAVOUR_UNKNOWN), "unknown file format");
  EXPECT_STREQ(mox_flavour_name(MOX_FLAVOUR_ELF), "ELF");
  EXPECT_STREQ(mox_flavour_name(MOX_FLAVOUR_IHEX), "Ihex");
  EXPECT_STREQ(mox_flavour_name(MOX_FLAVOUR_SYM), "SYM");
  // The test expects the out-of-range value 18 to end the process with code 1 and a message naming
  // the function. EXPECT_EXIT runs that call in a child process.
  EXPECT_EXIT((void)mox_flavour_name(static_cast<mox_flavour>(18)), ::testing::ExitedWithCode(1),
              "internal error, aborting at target.cpp:[0-9]+ in mox_flavour_name");
}

// A binary handle opened from memory is not a core file, so each core query gives its empty
// result. The invalid-operation check happens before the matching query, which then reports a
// wrong format.
TEST(Target, CoreEntryPointsRefuseOtherKinds) {
  testing::handle_ptr h(mox_open_memory("m", "binary", "x", 1));
  mox_set_error(MOX_ERR_NONE);
  EXPECT_EQ(mox_core_command(h.get()), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
  EXPECT_EQ(mox_core_pid(h.get()), 0);
  EXPECT_FALSE(mox_core_matches_executable(h.get(), h.get()));
  EXPECT_EQ(mox_get_error(), MOX_ERR_WRONG_FORMAT);
}

}  // namespace
}  // namespace libmox
