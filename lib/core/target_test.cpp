// Tests of the generic slot fillers that formats without an operation of their own put in their vectors.
#include "lib/core/target.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "lib/core/core_test_util.h"
#include "lib/core/error.h"
#include "lib/core/handle.h"
#include "lib/core/section.h"

namespace libmox {
namespace {

using testing::handle_ptr;
using testing::memory_file;

constexpr mox_target plain_target = generic_target("plain", MOX_FLAVOUR_UNKNOWN, MOX_BIG_ENDIAN);
// A copy of the generic vector with its name changed and symbol_prefix set to '_'. It is built in
// an immediately invoked lambda so it stays a compile-time constant like plain_target.
constexpr mox_target underscore_target = [] {
  mox_target t = generic_target("underscored", MOX_FLAVOUR_UNKNOWN, MOX_BIG_ENDIAN);
  t.symbol_prefix = '_';
  return t;
}();

// The cases show that the local-label prefix follows the target's symbol prefix. With no prefix
// set, only ".L" names are local. With '_' set, a bare "L" is local and ".L" is not. Every name is
// rejected by generic_false_local_label whatever the target.
TEST(GenericSlots, LocalLabelsFollowTheSymbolPrefix) {
  handle_ptr h(_mox_new_handle());
  ASSERT_NE(h, nullptr);
  const struct {
    const mox_target* target;
    const char* name;
    bool local;
  } cases[] = {
      {&plain_target, ".L1", true},       {&plain_target, "L1", false},  {&plain_target, "main", false},
      {&underscore_target, "L1", true},   {&underscore_target, ".L1", false},
      {&underscore_target, "_main", false},
  };
  for (const auto& c : cases) {
    // One handle serves every case because the target pointer is swapped in place, and
    // generic_is_local_label reads the prefix through handle->target.
    h->target = c.target;
    EXPECT_EQ(generic_is_local_label(h.get(), c.name), c.local) << c.target->name << " " << c.name;
    EXPECT_FALSE(generic_false_local_label(h.get(), c.name));
  }
}

// Every slot here fails and records a code. Only the recognise slot reports MOX_ERR_WRONG_FORMAT;
// all the others report MOX_ERR_INVALID_OPERATION.
TEST(GenericSlots, FailuresSetTheirCode) {
  handle_ptr h(_mox_new_handle());
  ASSERT_NE(h, nullptr);
  // Each call answers whether the slot returned its failure value.
  const struct {
    const char* name;
    bool (*call)(mox*);
    mox_error code;
  } cases[] = {
      {"recognise", [](mox* p) { return generic_recognise_wrong_format(p) == nullptr; }, MOX_ERR_WRONG_FORMAT},
      {"invalid", [](mox* p) { return !generic_invalid_operation(p); }, MOX_ERR_INVALID_OPERATION},
      {"core_command", [](mox* p) { return generic_core_command(p) == nullptr; }, MOX_ERR_INVALID_OPERATION},
      {"core_signal", [](mox* p) { return generic_core_signal(p) == 0; }, MOX_ERR_INVALID_OPERATION},
      {"core_matches", [](mox* p) { return !generic_core_matches_executable(p, p); }, MOX_ERR_INVALID_OPERATION},
      {"core_pid", [](mox* p) { return generic_core_pid(p) == 0; }, MOX_ERR_INVALID_OPERATION},
      {"read_symbol_map", [](mox* p) { return !generic_read_symbol_map(p); }, MOX_ERR_INVALID_OPERATION},
      {"read_long_names", [](mox* p) { return !generic_read_long_name_table(p); }, MOX_ERR_INVALID_OPERATION},
      {"read_member_header", [](mox* p) { return generic_read_member_header(p) == nullptr; },
       MOX_ERR_INVALID_OPERATION},
      {"write_member_header", [](mox* p) { return !generic_write_member_header(p, p); }, MOX_ERR_INVALID_OPERATION},
      {"next_member", [](mox* p) { return generic_next_member(p, nullptr) == nullptr; }, MOX_ERR_INVALID_OPERATION},
      {"member_at_index", [](mox* p) { return generic_member_at_index(p, 0) == nullptr; },
       MOX_ERR_INVALID_OPERATION},
      {"stat_member",
       [](mox* p) {
         // A zero-initialised record gives the slot a valid pointer, so the -1 result comes from
         // the slot itself and not from a null argument.
         mox_stat_info info{};
         return generic_stat_member(p, &info) == -1;
       },
       MOX_ERR_INVALID_OPERATION},
      {"symbols_bound", [](mox* p) { return generic_invalid_symbols_bound(p) == -1; }, MOX_ERR_INVALID_OPERATION},
      {"symbols_read", [](mox* p) { return generic_invalid_symbols_read(p, nullptr) == -1; },
       MOX_ERR_INVALID_OPERATION},
      {"howto_by_code", [](mox* p) { return generic_howto_by_code(p, 1) == nullptr; }, MOX_ERR_INVALID_OPERATION},
      {"howto_by_name", [](mox* p) { return generic_howto_by_name(p, "R_AVR_16") == nullptr; },
       MOX_ERR_INVALID_OPERATION},
      {"write contents", [](mox* p) { return !generic_cannot_write_section_contents(p, nullptr, "", 0, 1); },
       MOX_ERR_INVALID_OPERATION},
  };
  for (const auto& c : cases) {
    // Clearing the error before each call proves that this slot set the code, rather than a code
    // left over from an earlier case.
    mox_set_error(MOX_ERR_NONE);
    EXPECT_TRUE(c.call(h.get())) << c.name;
    EXPECT_EQ(mox_get_error(), c.code) << c.name;
  }
}

// The neutral slots return true, zero or false as their success value and leave the error code
// untouched.
TEST(GenericSlots, NeutralSlotsSucceedQuietly) {
  handle_ptr h(_mox_new_handle());
  ASSERT_NE(h, nullptr);
  mox* p = h.get();
  // Clearing the error first lets the final check show that none of these calls recorded an error.
  mox_set_error(MOX_ERR_NONE);
  EXPECT_TRUE(generic_true(p));
  EXPECT_TRUE(generic_close_and_release(p));
  EXPECT_TRUE(generic_build_long_name_table(p, nullptr, nullptr, nullptr));
  EXPECT_TRUE(generic_write_symbol_map(p));
  EXPECT_EQ(generic_no_symbols_bound(p), 0);
  EXPECT_EQ(generic_no_symbols_read(p, nullptr), 0);
  EXPECT_FALSE(generic_is_special_symbol(p, nullptr));
  EXPECT_EQ(mox_get_error(), MOX_ERR_NONE);
}

// Machine 5 is a known AVR entry and gives the name "avr:5". Machine 7 is rejected with
// MOX_ERR_BAD_VALUE, and the handle no longer holds the avr:5 entry set just before.
TEST(GenericSlots, SetArchAndMachineLooksTheEntryUp) {
  handle_ptr h(_mox_new_handle());
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(generic_set_arch_and_machine(h.get(), MOX_ARCH_AVR, 5));
  EXPECT_STREQ(mox_handle_arch_name(h.get()), "avr:5");
  EXPECT_FALSE(generic_set_arch_and_machine(h.get(), MOX_ARCH_AVR, 7));
  EXPECT_EQ(mox_get_error(), MOX_ERR_BAD_VALUE);
  EXPECT_EQ(h->architecture_entry, &mox_unknown_arch);
}

TEST(GenericSlots, WriterPutsBytesAtTheSectionsFilePosition) {
  // The expected bytes below show that the 16-byte memory file starts with each byte equal to its
  // offset.
  handle_ptr h = memory_file(16);
  ASSERT_NE(h, nullptr);
  // The handle must allow writing and then reading back through mox_read_at.
  h->direction = MOX_DIR_BOTH;
  mox_section* s = mox_section_create(h.get(), ".data", MOX_SEC_HAS_CONTENTS);
  ASSERT_NE(s, nullptr);
  // The slot adds the offset to the section's file position, so offset 2 here puts the bytes at 4
  // + 2 = 6.
  s->file_pos = 4;
  const std::uint8_t data[] = {0xA1, 0xA2, 0xA3};
  EXPECT_TRUE(generic_write_section_contents(h.get(), s, data, 2, 0));  // nothing to write
  EXPECT_TRUE(generic_write_section_contents(h.get(), s, data, 2, sizeof data));
  std::array<std::uint8_t, 16> back{};
  ASSERT_TRUE(mox_read_at(h.get(), 0, back.data(), back.size()));
  // Only offsets 6 to 8 change, to the written bytes; the bytes on either side keep their original
  // values.
  const std::array<std::uint8_t, 16> expected = {0, 1, 2, 3, 4, 5, 0xA1, 0xA2, 0xA3, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(back, expected);
}

}  // namespace
}  // namespace libmox
