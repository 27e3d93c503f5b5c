// Tests of the byte-order routines, bit-width loads and stores and the heap helpers.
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
  // The deleter closes the handle without writing and ignores the result, so a test can drop a
  // handle on any path.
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
  // Every loader reads from the same unaligned pointer. The little-endian loaders reverse the
  // bytes; for example, get_l24 reads 12 34 56 as 0x563412.
  for (const auto& c : unsigned_cases) EXPECT_EQ(c.load(p), c.expected) << c.name;
}

TEST(ByteOrder, SignedLoadsExtendTheSign) {
  // Minus two is stored in both byte orders. The narrower big-endian loads start at offset 6 or 4,
  // so they see the trailing FF FE, while the little-endian loads start at the head.
  const std::uint8_t minus_two_big[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
  const std::uint8_t minus_two_little[] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // The top bit is clear here, so the 16- and 32-bit loads return 0x7FFE and 0x7FFE0000 unchanged,
  // with no sign extension.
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
    // Pre-filling with 0xAA shows any byte written past the store's width.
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
  // Each row checks both directions: it loads from raw, then stores the expected value and
  // compares the first bits / 8 bytes against raw. The 40-bit row covers a width that has no named
  // helper.
  for (const auto& c : cases) {
    EXPECT_EQ(mox_get_bits(raw, c.bits, c.big), c.expected) << c.bits << (c.big ? " big" : " little");
    std::array<std::uint8_t, 8> out{};
    mox_put_bits(c.expected, out.data(), c.bits, c.big);
    EXPECT_EQ(std::memcmp(out.data(), raw, static_cast<std::size_t>(c.bits / 8)), 0) << c.bits;
  }
}

TEST(Bits, PartialBytesAreAnInternalError) {
  const std::uint8_t raw[] = {1, 2};
  // Widths of 12 and 4 bits are not whole bytes, so both calls exit with status 1 and name the
  // function in the message.
  EXPECT_EXIT((void)mox_get_bits(raw, 12, true), testing::ExitedWithCode(1),
              "internal error, aborting at helpers\\.cpp:[0-9]+ in mox_get_bits\nPlease report this bug\\.\n$");
  std::uint8_t out[2];
  EXPECT_EXIT(mox_put_bits(0, out, 4, false), testing::ExitedWithCode(1), "in mox_put_bits\n");
}

TEST(Heap, SizesAndFailures) {
  mox_set_error(MOX_ERR_NONE);
  // A zero size still yields a writable byte.
  void* one = mox_heap_alloc(0);
  ASSERT_NE(one, nullptr);
  static_cast<char*>(one)[0] = 'x';  // a usable byte
  // Size 0 frees the block, returns null and leaves the error as MOX_ERR_NONE.
  EXPECT_EQ(mox_heap_resize_or_free(one, 0), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_NONE);

  // A size with only the top bit set is refused by the size check before any allocator runs.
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
  // Each refusal set MOX_ERR_NO_MEMORY, so the error still holds it after the last one.
  EXPECT_EQ(mox_get_error(), MOX_ERR_NO_MEMORY);

  auto* zeroed = static_cast<std::uint8_t*>(mox_heap_alloc_zeroed(16));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(zeroed[i], 0) << i;
  // Growing the block keeps its first 16 bytes, so the last of them is still zero.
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

}  // namespace
}  // namespace libmox
