// Tests of architecture lookup, name scanning, compatibility and the AVR chain's contents.
#include "lib/core/arch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lib/core/error.h"
#include "lib/core/handle.h"
#include "lib/core/helpers.h"
#include "lib/core/registry.h"
#include "lib/core/target.h"

namespace libmox {
namespace {

// A unique_ptr deleter that closes a handle without writing it, ignoring the result of the close.
struct close_handle {
  void operator()(mox* h) const { (void)mox_close_no_write(h); }
};
using handle_ptr = std::unique_ptr<mox, close_handle>;

// Turns a null result into "(none)" so that lookup results can be compared as strings.
[[nodiscard]] std::string name_of(const mox_arch_entry* e) { return e != nullptr ? e->display_name : "(none)"; }

TEST(ArchChain, HoldsTheNineteenAvrEntriesInOrder) {
  const struct {
    const char* name;
    std::uint32_t machine;
    int address_bits;
  } expected[] = {
      {"avr", 2, 16},      {"avr:1", 1, 16},     {"avr:2", 2, 16},     {"avr:25", 25, 16},   {"avr:3", 3, 22},
      {"avr:31", 31, 22},  {"avr:35", 35, 16},   {"avr:4", 4, 16},     {"avr:5", 5, 22},     {"avr:51", 51, 22},
      {"avr:6", 6, 22},    {"avr:100", 100, 16}, {"avr:101", 101, 24}, {"avr:102", 102, 24}, {"avr:103", 103, 24},
      {"avr:104", 104, 24}, {"avr:105", 105, 24}, {"avr:106", 106, 24}, {"avr:107", 107, 24},
  };
  // Machine 0 asks for the default entry, which heads the chain. The loop then follows next
  // pointers through all nineteen entries.
  const mox_arch_entry* e = mox_arch_lookup(MOX_ARCH_AVR, 0);
  for (const auto& x : expected) {
    ASSERT_NE(e, nullptr) << x.name;
    EXPECT_STREQ(e->display_name, x.name);
    EXPECT_EQ(e->machine, x.machine) << x.name;
    EXPECT_EQ(e->address_bits, x.address_bits) << x.name;
    EXPECT_EQ(e->word_bits, 8) << x.name;
    EXPECT_EQ(e->byte_bits, 8) << x.name;
    EXPECT_STREQ(e->architecture_name, "avr");
    EXPECT_EQ(e->section_alignment, 1U) << x.name;
    // Only the head of the chain is the default.
    EXPECT_EQ(e->is_default, e == mox_arch_lookup(MOX_ARCH_AVR, 0)) << x.name;
    e = e->next;
  }
  // The last entry ends the chain.
  EXPECT_EQ(e, nullptr);

  // The name list is heap-allocated and ends with a null pointer. The caller frees it with
  // mox_heap_free.
  const char** names = mox_arch_names();
  ASSERT_NE(names, nullptr);
  std::size_t count = 0;
  for (; names[count] != nullptr; ++count) {
    // Stops the test before it reads past expected if the list is longer or lacks its terminator.
    ASSERT_LT(count, std::size(expected));
    EXPECT_STREQ(names[count], expected[count].name);
  }
  EXPECT_EQ(count, std::size(expected));
  mox_heap_free(names);
}

TEST(ArchLookup, FirstMatchInChainOrder) {
  const struct {
    mox_architecture architecture;
    std::uint32_t machine;
    const char* expected;  // display name, or "(none)"
  } cases[] = {
      {MOX_ARCH_AVR, 0, "avr"},     // the default, not "avr:1"
      {MOX_ARCH_AVR, 2, "avr"},     // the default comes first among the machine-2 entries
      {MOX_ARCH_AVR, 1, "avr:1"},   {MOX_ARCH_AVR, 25, "avr:25"}, {MOX_ARCH_AVR, 107, "avr:107"},
      {MOX_ARCH_AVR, 7, "(none)"},  {MOX_ARCH_AVR, 9, "(none)"},
      {MOX_ARCH_UNKNOWN, 0, "(none)"},  // the unknown entry is never found
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_of(mox_arch_lookup(c.architecture, c.machine)), c.expected) << c.machine;
    // mox_arch_display_name falls back to "UNKNOWN!" wherever the lookup finds nothing.
    const char* shown = std::strcmp(c.expected, "(none)") == 0 ? "UNKNOWN!" : c.expected;
    EXPECT_STREQ(mox_arch_display_name(c.architecture, c.machine), shown) << c.machine;
  }
}

TEST(ArchSet, UnknownPairsLeaveTheUnknownEntry) {
  handle_ptr h(_mox_new_handle());
  ASSERT_NE(h, nullptr);
  // A new handle starts on the unknown entry.
  EXPECT_EQ(h->architecture_entry, &mox_unknown_arch);
  ASSERT_TRUE(mox_arch_set(h.get(), MOX_ARCH_AVR, 5));
  EXPECT_STREQ(mox_handle_arch_name(h.get()), "avr:5");
  EXPECT_EQ(mox_handle_architecture(h.get()), MOX_ARCH_AVR);
  EXPECT_EQ(mox_handle_machine(h.get()), 5U);
  EXPECT_EQ(mox_handle_address_bits(h.get()), 22);
  EXPECT_EQ(mox_handle_byte_bits(h.get()), 8);
  mox_set_error(MOX_ERR_NONE);
  // A failed set does not keep the previous avr:5: the handle goes back to the unknown entry and
  // the error is MOX_ERR_BAD_VALUE.
  EXPECT_FALSE(mox_arch_set(h.get(), MOX_ARCH_AVR, 7));
  EXPECT_EQ(mox_get_error(), MOX_ERR_BAD_VALUE);
  EXPECT_EQ(mox_handle_arch_entry(h.get()), &mox_unknown_arch);
  EXPECT_STREQ(mox_handle_arch_name(h.get()), "unknown");
}

TEST(ArchScan, NamesAndTheirShortForms) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"AVR", "avr"},         {"avr", "avr"},       {"avr:", "avr"},       {"avr:avr", "avr"},
      {"avr:25", "avr:25"},   {"Avr:25", "avr:25"}, {"avr25", "avr:25"},   {"AVR25", "avr:25"},
      {"avr5", "avr:5"},      {"avr:2", "avr:2"},   {"avr2", "avr:2"},     {"avr107", "avr:107"},
      {"avr:7", "(none)"},    {"avr:2x", "(none)"}, {"avr7", "(none)"},    {"av", "(none)"},
      {"", "(none)"},         {"unknown", "(none)"}, {"avr:25:", "(none)"}, {"x86", "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_of(mox_arch_scan(c.text)), c.expected) << c.text;
}

TEST(ArchCompatible, AvrMachinePairs) {
  const struct {
    const char* a;
    const char* b;
    const char* expected;
  } cases[] = {
      {"avr:2", "avr:25", "avr:2"},  {"avr:25", "avr:2", "avr:2"},    {"avr:4", "avr:5", "avr:5"},
      {"avr:5", "avr:4", "avr:5"},   {"avr:1", "avr:2", "avr:2"},     {"avr:3", "avr:4", "(none)"},
      {"avr:4", "avr:3", "(none)"},  {"avr:6", "avr:5", "(none)"},    {"avr:2", "avr:6", "(none)"},
      {"avr:6", "avr:6", "avr:6"},   {"avr:3", "avr:31", "avr:3"},    {"avr:35", "avr:3", "avr:3"},
      {"avr:51", "avr:5", "avr:5"},  {"avr:100", "avr:101", "(none)"}, {"avr:25", "avr:31", "(none)"},
      {"avr:2", "avr:51", "(none)"}, {"avr:107", "avr:107", "avr:107"},
  };
  for (const auto& c : cases) {
    const mox_arch_entry* a = mox_arch_scan(c.a);
    const mox_arch_entry* b = mox_arch_scan(c.b);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Only a's compatible function is called, so the swapped pairs show that the AVR rule gives
    // the same answer in either order.
    EXPECT_EQ(name_of(a->compatible(a, b)), c.expected) << c.a << " with " << c.b;
  }
  // The unknown entry uses the generic rule, which needs the same architecture and word size, so
  // it matches itself but not the AVR default.
  EXPECT_EQ(mox_unknown_arch.compatible(&mox_unknown_arch, &mox_unknown_arch), &mox_unknown_arch);
  EXPECT_EQ(generic_arch_compatible(&mox_unknown_arch, mox_arch_lookup(MOX_ARCH_AVR, 0)), nullptr);
}

TEST(ArchCompatible, HandlesOfUnknownArchitecture) {
  handle_ptr known(_mox_new_handle());
  handle_ptr unknown(_mox_new_handle());
  handle_ptr other(_mox_new_handle());
  ASSERT_TRUE(known && unknown && other);
  ASSERT_TRUE(mox_arch_set(known.get(), MOX_ARCH_AVR, 5));
  ASSERT_TRUE(mox_arch_set(other.get(), MOX_ARCH_AVR, 4));
  // The binary target knows no architecture, so a handle using it counts as raw binary.
  const mox_target* binary = mox_select_target("binary", nullptr);
  ASSERT_NE(binary, nullptr);

  // When both handles are known, the AVR rule decides: machines 4 and 5 give avr:5.
  EXPECT_EQ(name_of(mox_arch_compatible(other.get(), known.get(), false)), "avr:5");
  // An unknown handle with none of the exceptions gives no match, on either side.
  EXPECT_EQ(mox_arch_compatible(unknown.get(), known.get(), false), nullptr);
  EXPECT_EQ(mox_arch_compatible(known.get(), unknown.get(), false), nullptr);
  // When accept_unknown is set, the result is the known handle's entry.
  EXPECT_EQ(name_of(mox_arch_compatible(unknown.get(), known.get(), true)), "avr:5");
  EXPECT_EQ(name_of(mox_arch_compatible(known.get(), unknown.get(), true)), "avr:5");
  // A plugin_state of 1 or 2 counts as claimed by a plug-in.
  unknown->plugin_state = 2;
  EXPECT_EQ(name_of(mox_arch_compatible(known.get(), unknown.get(), false)), "avr:5");
  unknown->plugin_state = 0;
  // Once the plug-in claim is removed, the raw binary target alone is enough.
  unknown->target = binary;
  EXPECT_EQ(name_of(mox_arch_compatible(unknown.get(), known.get(), false)), "avr:5");
}

TEST(ArchZeroFill, ClearedHeapBlock) {
  // The two flags do not change the result; the block is plain zeroed heap memory.
  auto* fill = static_cast<std::uint8_t*>(mox_arch_zero_fill(32, true, true));
  ASSERT_NE(fill, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(fill[i], 0) << i;
  mox_heap_free(fill);
  mox_set_error(MOX_ERR_NONE);
  // A request for 2^63 bytes fails, returning null and setting MOX_ERR_NO_MEMORY.
  EXPECT_EQ(mox_arch_zero_fill(std::uint64_t{1} << 63, false, false), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_NO_MEMORY);
}

}  // namespace
}  // namespace libmox
