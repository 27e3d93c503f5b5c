// Byte-order loads and stores, checked heap allocation and the one range check.
#pragma once

#include <cstdint>
#include <cstdio>

#include "lib/core/arch.h"
#include "lib/core/section.h"
#include "mox/mox.h"

namespace libmox {

struct mox_stat_info;

// Loads read from unaligned byte addresses; unsigned loads zero-extend, signed loads sign-extend.
[[nodiscard]] std::uint64_t get_b16(const void* p);
[[nodiscard]] std::int64_t get_b16_signed(const void* p);
void put_b16(std::uint64_t value, void* p);
[[nodiscard]] std::uint64_t get_l16(const void* p);
[[nodiscard]] std::int64_t get_l16_signed(const void* p);
void put_l16(std::uint64_t value, void* p);
[[nodiscard]] std::uint64_t get_b24(const void* p);
void put_b24(std::uint64_t value, void* p);
[[nodiscard]] std::uint64_t get_l24(const void* p);
void put_l24(std::uint64_t value, void* p);
[[nodiscard]] std::uint64_t get_b32(const void* p);
[[nodiscard]] std::int64_t get_b32_signed(const void* p);
void put_b32(std::uint64_t value, void* p);
[[nodiscard]] std::uint64_t get_l32(const void* p);
[[nodiscard]] std::int64_t get_l32_signed(const void* p);
void put_l32(std::uint64_t value, void* p);
[[nodiscard]] std::uint64_t get_b64(const void* p);
[[nodiscard]] std::int64_t get_b64_signed(const void* p);
void put_b64(std::uint64_t value, void* p);
[[nodiscard]] std::uint64_t get_l64(const void* p);
[[nodiscard]] std::int64_t get_l64_signed(const void* p);
void put_l64(std::uint64_t value, void* p);

[[nodiscard]] std::uint64_t mox_get_bits(const void* bytes, int bits, bool big_endian);
void mox_put_bits(std::uint64_t value, void* bytes, int bits, bool big_endian);

[[nodiscard]] void* mox_heap_alloc(std::uint64_t size);
[[nodiscard]] void* mox_heap_alloc_zeroed(std::uint64_t size);
[[nodiscard]] void* mox_heap_resize(void* block, std::uint64_t size);
[[nodiscard]] void* mox_heap_resize_or_free(void* block, std::uint64_t size);

[[nodiscard]] unsigned mox_log2_ceil(std::uint64_t n);

/// One range check for every offset/size pair read from a file; it cannot overflow.
[[nodiscard]] constexpr bool range_fits(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
  return offset <= limit && length <= limit - offset;
}

}  // namespace libmox
