// Tests of the byte-order routines, bit-width loads and stores, heap helpers, size-checked reads and generic slots.
#include "lib/core/helpers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/core/bytes.h"
#include "lib/core/error.h"
#include "lib/core/handle.h"
#include "lib/core/section.h"
#include "lib/core/target.h"

namespace libmox {
namespace {

struct close_handle {
  void operator()(mox* h) const { (void)mox_close_no_write(h); }
};
using handle_ptr = std::unique_ptr<mox, close_handle>;

TEST(ByteOrder, LoadsFromUnalignedBytes) {
  // One odd offset inside the buffer keeps every load unaligned.
  const std::uint8_t raw[] = {0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  const void* p = raw + 1;
  const struct {
    const char* name;
    std::uint64_t (*load)(const void*);
    std::uint64_t expected;
  } unsigned_cases[] = {
      {"get_b16", get_b16, 0x1234},
      {"get_l16", get_l16, 0x3412},
      {"get_b24", get_b24, 0x123456},
      {"get_l24", get_l24, 0x563412},
      {"get_b32", get_b32, 0x12345678},
      {"get_l32", get_l32, 0x78563412},
      {"get_b64", get_b64, 0x123456789ABCDEF0},
      {"get_l64", get_l64, 0xF0DEBC9A78563412},
  };
  for (const auto& c : unsigned_cases) EXPECT_EQ(c.load(p), c.expected) << c.name;
}

TEST(ByteOrder, SignedLoadsExtendTheSign) {
  const std::uint8_t minus_two_big[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
  const std::uint8_t minus_two_little[] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const std::uint8_t positive_big[] = {0x7F, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const struct {
    const char* name;
    std::int64_t (*load)(const void*);
    const void* bytes;
    std::int64_t expected;
  } cases[] = {
      {"get_b16_signed", get_b16_signed, minus_two_big + 6, -2},
      {"get_l16_signed", get_l16_signed, minus_two_little, -2},
      {"get_b32_signed", get_b32_signed, minus_two_big + 4, -2},
      {"get_l32_signed", get_l32_signed, minus_two_little, -2},
      {"get_b64_signed", get_b64_signed, minus_two_big, -2},
      {"get_l64_signed", get_l64_signed, minus_two_little, -2},
      {"get_b16_signed positive", get_b16_signed, positive_big, 0x7FFE},
      {"get_b32_signed positive", get_b32_signed, positive_big, 0x7FFE0000},
  };
  for (const auto& c : cases) EXPECT_EQ(c.load(c.bytes), c.expected) << c.name;
}

TEST(ByteOrder, StoresTakeTheLowBits) {
  const struct {
    const char* name;
    void (*store)(std::uint64_t, void*);
    std::uint64_t value;
    std::array<std::uint8_t, 8> expected;  // bytes past the width stay 0xAA
  } cases[] = {
      {"put_b16", put_b16, 0xFFFF1234, {0x12, 0x34, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
      {"put_l16", put_l16, 0xFFFF1234, {0x34, 0x12, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
      {"put_b24", put_b24, 0x123456, {0x12, 0x34, 0x56, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
      {"put_l24", put_l24, 0x123456, {0x56, 0x34, 0x12, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
      {"put_b32", put_b32, 0x1122334455667788, {0x55, 0x66, 0x77, 0x88, 0xAA, 0xAA, 0xAA, 0xAA}},
      {"put_l32", put_l32, 0x1122334455667788, {0x88, 0x77, 0x66, 0x55, 0xAA, 0xAA, 0xAA, 0xAA}},
      {"put_b64", put_b64, 0x1122334455667788, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
      {"put_l64", put_l64, 0x1122334455667788, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 8> out;
    out.fill(0xAA);
    c.store(c.value, out.data());
    EXPECT_EQ(out, c.expected) << c.name;
  }
  // The 24-bit pair agree with each other: put_b24 then get_l24 reverses the bytes.
  std::array<std::uint8_t, 3> bytes{};
  put_b24(0x123456, bytes.data());
  EXPECT_EQ(get_l24(bytes.data()), 0x563412U);
}

TEST(Bits, WholeBytesInEitherOrder) {
  const std::uint8_t raw[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const struct {
    int bits;
    bool big;
    std::uint64_t expected;
  } cases[] = {
      {8, true, 0x01},          {8, false, 0x01},         {16, true, 0x0102},
      {16, false, 0x0201},      {24, true, 0x010203},     {24, false, 0x030201},
      {40, true, 0x0102030405}, {64, false, 0x0807060504030201},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mox_get_bits(raw, c.bits, c.big), c.expected) << c.bits << (c.big ? " big" : " little");
    std::array<std::uint8_t, 8> out{};
    mox_put_bits(c.expected, out.data(), c.bits, c.big);
    EXPECT_EQ(std::memcmp(out.data(), raw, static_cast<std::size_t>(c.bits / 8)), 0) << c.bits;
  }
}

TEST(Bits, PartialBytesAreAnInternalError) {
  const std::uint8_t raw[] = {1, 2};
  EXPECT_EXIT((void)mox_get_bits(raw, 12, true), testing::ExitedWithCode(1),
              "internal error, aborting at helpers\\.cpp:[0-9]+ in mox_get_bits\nPlease report this bug\\.\n$");
  std::uint8_t out[2];
  EXPECT_EXIT(mox_put_bits(0, out, 4, false), testing::ExitedWithCode(1), "in mox_put_bits\n");
}

TEST(Heap, SizesAndFailures) {
  mox_set_error(MOX_ERR_NONE);
  void* one = mox_heap_alloc(0);
  ASSERT_NE(one, nullptr);
  static_cast<char*>(one)[0] = 'x';  // a usable byte
  EXPECT_EQ(mox_heap_resize_or_free(one, 0), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_NONE);

  const std::uint64_t negative = std::uint64_t{1} << 63;
  const struct {
    const char* name;
    void* result;
  } refused[] = {
      {"alloc", mox_heap_alloc(negative)},
      {"alloc_zeroed", mox_heap_alloc_zeroed(negative)},
      {"resize of none", mox_heap_resize(nullptr, negative)},
      {"resize_or_free", mox_heap_resize_or_free(mox_heap_alloc(8), negative)},  // frees its block
  };
  for (const auto& r : refused) {
    EXPECT_EQ(r.result, nullptr) << r.name;
  }
  EXPECT_EQ(mox_get_error(), MOX_ERR_NO_MEMORY);

  auto* zeroed = static_cast<std::uint8_t*>(mox_heap_alloc_zeroed(16));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(zeroed[i], 0) << i;
  auto* grown = static_cast<std::uint8_t*>(mox_heap_resize(zeroed, 4096));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(grown[15], 0);
  mox_heap_free(grown);
}

TEST(Log2Ceil, SmallestPowerAtLeastN) {
  const struct {
    std::uint64_t n;
    unsigned expected;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {5, 3}, {8, 3}, {9, 4}, {UINT64_MAX, 64}, {1ULL << 63, 63}};
  for (const auto& c : cases) EXPECT_EQ(mox_log2_ceil(c.n), c.expected) << c.n;
}

handle_ptr memory_file(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return handle_ptr(mox_open_memory("mem.bin", "binary", bytes.data(), bytes.size()));
}

TEST(ReadHelpers, RefuseReadsLargerThanTheFileBeforeAllocating) {
  handle_ptr h = memory_file(100);
  ASSERT_NE(h, nullptr);
  // The allocation size could never be satisfied, so only the early check can give "file truncated".
  const std::uint64_t unsatisfiable = std::uint64_t{1} << 62;
  mox_set_error(MOX_ERR_NONE);
  EXPECT_EQ(_mox_read_new_buffer(h.get(), unsatisfiable, 1000), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_FILE_TRUNCATED);
  mox_set_error(MOX_ERR_NONE);
  EXPECT_EQ(_mox_read_into_pool(h.get(), unsatisfiable, 1000), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_FILE_TRUNCATED);
}

TEST(ReadHelpers, ReadFromTheCurrentPosition) {
  handle_ptr h = memory_file(100);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(mox_seek(h.get(), 10, MOX_SEEK_SET), 0);
  auto* heap = static_cast<std::uint8_t*>(_mox_read_new_buffer(h.get(), 8, 4));
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(heap[0], 10);
  EXPECT_EQ(heap[3], 13);
  mox_heap_free(heap);
  auto* pooled = static_cast<std::uint8_t*>(_mox_read_into_pool(h.get(), 4, 4));
  ASSERT_NE(pooled, nullptr);
  EXPECT_EQ(pooled[0], 14);
  // Within the file size but past its end from here: a short read, reported by the byte layer.
  ASSERT_EQ(mox_seek(h.get(), 90, MOX_SEEK_SET), 0);
  EXPECT_EQ(_mox_read_new_buffer(h.get(), 20, 20), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_FILE_TRUNCATED);
}

constexpr mox_target plain_target = generic_target("plain", MOX_FLAVOUR_UNKNOWN, MOX_BIG_ENDIAN);
constexpr mox_target underscore_target = [] {
  mox_target t = generic_target("underscored", MOX_FLAVOUR_UNKNOWN, MOX_BIG_ENDIAN);
  t.symbol_prefix = '_';
  return t;
}();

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
    h->target = c.target;
    EXPECT_EQ(generic_is_local_label(h.get(), c.name), c.local) << c.target->name << " " << c.name;
    EXPECT_FALSE(generic_false_local_label(h.get(), c.name));
  }
}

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
    mox_set_error(MOX_ERR_NONE);
    EXPECT_TRUE(c.call(h.get())) << c.name;
    EXPECT_EQ(mox_get_error(), c.code) << c.name;
  }
}

TEST(GenericSlots, NeutralSlotsSucceedQuietly) {
  handle_ptr h(_mox_new_handle());
  ASSERT_NE(h, nullptr);
  mox* p = h.get();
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
  handle_ptr h = memory_file(16);
  ASSERT_NE(h, nullptr);
  h->direction = MOX_DIR_BOTH;
  mox_section* s = mox_section_create(h.get(), ".data", MOX_SEC_HAS_CONTENTS);
  ASSERT_NE(s, nullptr);
  s->file_pos = 4;
  const std::uint8_t data[] = {0xA1, 0xA2, 0xA3};
  EXPECT_TRUE(generic_write_section_contents(h.get(), s, data, 2, 0));  // nothing to write
  EXPECT_TRUE(generic_write_section_contents(h.get(), s, data, 2, sizeof data));
  std::array<std::uint8_t, 16> back{};
  ASSERT_TRUE(mox_read_at(h.get(), 0, back.data(), back.size()));
  const std::array<std::uint8_t, 16> expected = {0, 1, 2, 3, 4, 5, 0xA1, 0xA2, 0xA3, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(back, expected);
}

}  // namespace
}  // namespace libmox
