// Byte-order loads and stores, and checked heap allocation.
#include "lib/core/helpers.h"

#include <bit>
#include <cstdlib>

#include "lib/core/bytes.h"
#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "lib/core/handle.h"

namespace libmox {

namespace {

// Most significant byte first.
[[nodiscard]] std::uint64_t load_big(const void* p, int bytes) {
  // Each byte shifts the earlier ones up by eight, so the first byte ends up most significant:
  // {0x12, 0x34} gives 0x12, then 0x1234. At most 8 bytes fit the result.
  const auto* b = static_cast<const std::uint8_t*>(p);
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | b[i];
  return value;
}

[[nodiscard]] std::uint64_t load_little(const void* p, int bytes) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  std::uint64_t value = 0;
  // Walks from the last byte down, so the first byte ends up least significant: {0x34, 0x12} gives
  // 0x1234.
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | b[i];
  return value;
}

void store_big(std::uint64_t value, void* p, int bytes) {
  auto* b = static_cast<std::uint8_t*>(p);
  // Fills from the last byte backward, each time taking the low 8 bits and shifting them off. Bits
  // above bytes * 8 are dropped.
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) b[i] = static_cast<std::uint8_t>(value);
}

void store_little(std::uint64_t value, void* p, int bytes) {
  auto* b = static_cast<std::uint8_t*>(p);
  // Writes the low byte first, then shifts, so the bytes come out in reverse of store_big.
  for (int i = 0; i < bytes; ++i, value >>= 8) b[i] = static_cast<std::uint8_t>(value);
}

// Sign-extends the low `bits` bits of `value`.
[[nodiscard]] std::int64_t sign_extend(std::uint64_t value, int bits) {
  // For bits = 16 and value 0xFFFE, sign is 0x8000. The XOR gives 0x7FFE, and subtracting 0x8000
  // wraps to -2. For 0x7FFE, the XOR gives 0xFFFE, and subtracting 0x8000 leaves 0x7FFE. The bits
  // above `bits` must be zero, as the loaders supply.
  const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
  return static_cast<std::int64_t>((value ^ sign) - sign);
}

// Sizes with the top bit set come from corrupt fields or failed arithmetic, never from a real need.
[[nodiscard]] bool plausible_size(std::uint64_t size) { return static_cast<std::int64_t>(size) >= 0; }


}  // namespace

std::uint64_t get_b16(const void* p) { return load_big(p, 2); }
std::int64_t get_b16_signed(const void* p) { return sign_extend(load_big(p, 2), 16); }
void put_b16(std::uint64_t value, void* p) { store_big(value, p, 2); }
std::uint64_t get_l16(const void* p) { return load_little(p, 2); }
std::int64_t get_l16_signed(const void* p) { return sign_extend(load_little(p, 2), 16); }
void put_l16(std::uint64_t value, void* p) { store_little(value, p, 2); }
std::uint64_t get_b24(const void* p) { return load_big(p, 3); }
void put_b24(std::uint64_t value, void* p) { store_big(value, p, 3); }
std::uint64_t get_l24(const void* p) { return load_little(p, 3); }
void put_l24(std::uint64_t value, void* p) { store_little(value, p, 3); }
std::uint64_t get_b32(const void* p) { return load_big(p, 4); }
std::int64_t get_b32_signed(const void* p) { return sign_extend(load_big(p, 4), 32); }
void put_b32(std::uint64_t value, void* p) { store_big(value, p, 4); }
std::uint64_t get_l32(const void* p) { return load_little(p, 4); }
std::int64_t get_l32_signed(const void* p) { return sign_extend(load_little(p, 4), 32); }
void put_l32(std::uint64_t value, void* p) { store_little(value, p, 4); }
std::uint64_t get_b64(const void* p) { return load_big(p, 8); }
// A 64-bit load already fills every bit, so a plain cast gives the signed value with no extension.
std::int64_t get_b64_signed(const void* p) { return static_cast<std::int64_t>(load_big(p, 8)); }
void put_b64(std::uint64_t value, void* p) { store_big(value, p, 8); }
std::uint64_t get_l64(const void* p) { return load_little(p, 8); }
std::int64_t get_l64_signed(const void* p) { return static_cast<std::int64_t>(load_little(p, 8)); }
void put_l64(std::uint64_t value, void* p) { store_little(value, p, 8); }

std::uint64_t mox_get_bits(const void* bytes, int bits, bool big_endian) {
  // A width that is not whole bytes would be truncated by bits / 8; 12 bits would read only one
  // byte. Such a width aborts instead.
  if (bits % 8 != 0) MOX_INTERNAL_ERROR("mox_get_bits");
  return big_endian ? load_big(bytes, bits / 8) : load_little(bytes, bits / 8);
}

void mox_put_bits(std::uint64_t value, void* bytes, int bits, bool big_endian) {
  if (bits % 8 != 0) MOX_INTERNAL_ERROR("mox_put_bits");
  if (big_endian) {
    store_big(value, bytes, bits / 8);
    return;
  }
  store_little(value, bytes, bits / 8);
}

void* mox_heap_alloc(std::uint64_t size) {
  // Size 0 asks for one byte, so a null result can only mean failure. Sizes with the top bit set
  // are refused without calling malloc. Every null result sets MOX_ERR_NO_MEMORY.
  void* block = plausible_size(size) ? std::malloc(size == 0 ? 1 : size) : nullptr;
  if (block == nullptr) mox_set_error(MOX_ERR_NO_MEMORY);
  return block;
}

void* mox_heap_alloc_zeroed(std::uint64_t size) {
  // The same rules as mox_heap_alloc, but calloc returns the block zero-filled.
  void* block = plausible_size(size) ? std::calloc(size == 0 ? 1 : size, 1) : nullptr;
  if (block == nullptr) mox_set_error(MOX_ERR_NO_MEMORY);
  return block;
}

void* mox_heap_resize(void* block, std::uint64_t size) {
  // A null block makes this a plain allocation, with the same size rules.
  if (block == nullptr) return mox_heap_alloc(size);
  // When realloc fails, the original block stays allocated and still belongs to the caller.
  void* resized = plausible_size(size) ? std::realloc(block, size == 0 ? 1 : size) : nullptr;
  if (resized == nullptr) mox_set_error(MOX_ERR_NO_MEMORY);
  return resized;
}

void* mox_heap_resize_or_free(void* block, std::uint64_t size) {
  // Size 0 frees the block and returns null without setting an error.
  if (size == 0) {
    std::free(block);
    return nullptr;
  }
  void* resized = plausible_size(size) ? std::realloc(block, size) : nullptr;
  // On failure the old block is freed too, so the caller owns nothing after a null result.
  if (resized == nullptr) {
    std::free(block);
    mox_set_error(MOX_ERR_NO_MEMORY);
  }
  return resized;
}

void mox_heap_free(void* block) { std::free(block); }

unsigned mox_log2_ceil(std::uint64_t n) {
  // Both 0 and 1 give 0. Otherwise bit_width(n - 1) counts the bits n - 1 needs: 5 gives
  // bit_width(4) = 3, 8 gives bit_width(7) = 3, and 9 gives bit_width(8) = 4.
  if (n <= 1) return 0;
  return static_cast<unsigned>(std::bit_width(n - 1));
}

}  // namespace libmox
