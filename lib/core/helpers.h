// Byte-order loads and stores, checked heap allocation, size-checked reads, and the generic target slots.
#pragma once

#include <cstdint>
#include <cstdio>

#include "lib/core/arch.h"
#include "lib/core/section.h"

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
void mox_heap_free(void* block);

/// Reads `read_size` bytes from the current position into a new heap block of `alloc_size` bytes.
/// A read size larger than a known file size fails with "file truncated" before allocating.
[[nodiscard]] void* _mox_read_new_buffer(mox* handle, std::uint64_t alloc_size, std::uint64_t read_size);
/// The same into the handle's pool; a short read leaves the block in the pool.
[[nodiscard]] void* _mox_read_into_pool(mox* handle, std::uint64_t alloc_size, std::uint64_t read_size);

[[nodiscard]] unsigned mox_log2_ceil(std::uint64_t n);

/// One range check for every offset/size pair read from a file; it cannot overflow.
[[nodiscard]] constexpr bool range_fits(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
  return offset <= limit && length <= limit - offset;
}

// Generic target slots. The "wrong format" and "invalid operation" ones set that error.
using mox_cleanup_fn = void (*)(mox* handle);
[[nodiscard]] mox_cleanup_fn generic_recognise_wrong_format(mox* handle);
[[nodiscard]] bool generic_invalid_operation(mox* handle);
[[nodiscard]] bool generic_true(mox* handle);
[[nodiscard]] bool generic_close_and_release(mox* handle);
[[nodiscard]] const char* generic_core_command(mox* handle);
[[nodiscard]] int generic_core_signal(mox* handle);
[[nodiscard]] bool generic_core_matches_executable(mox* core, mox* executable);
[[nodiscard]] int generic_core_pid(mox* handle);
[[nodiscard]] bool generic_read_symbol_map(mox* archive);
[[nodiscard]] bool generic_read_long_name_table(mox* archive);
[[nodiscard]] bool generic_build_long_name_table(mox* archive, char** table, mox_size_type* size, const char** name);
void generic_shorten_member_name(mox* archive, const char* path, char* header);
[[nodiscard]] bool generic_write_symbol_map(mox* archive);
[[nodiscard]] void* generic_read_member_header(mox* archive);
[[nodiscard]] bool generic_write_member_header(mox* archive, mox* member);
[[nodiscard]] mox* generic_next_member(mox* archive, mox* previous);
[[nodiscard]] mox* generic_member_at_index(mox* archive, std::uint64_t index);
[[nodiscard]] int generic_stat_member(mox* member, mox_stat_info* info);
[[nodiscard]] std::int64_t generic_no_symbols_bound(mox* handle);
[[nodiscard]] std::int64_t generic_no_symbols_read(mox* handle, mox_symbol** table);
[[nodiscard]] std::int64_t generic_invalid_symbols_bound(mox* handle);
[[nodiscard]] std::int64_t generic_invalid_symbols_read(mox* handle, mox_symbol** table);
void generic_print_symbol(mox* handle, FILE* stream, mox_symbol* symbol, int style);
void generic_describe_nothing(mox* handle, mox_symbol* symbol, mox_symbol_info* info);
[[nodiscard]] bool generic_is_local_label(mox* handle, const char* name);
[[nodiscard]] bool generic_false_local_label(mox* handle, const char* name);
[[nodiscard]] bool generic_is_special_symbol(mox* handle, mox_symbol* symbol);
[[nodiscard]] const void* generic_howto_by_code(mox* handle, int code);
[[nodiscard]] const void* generic_howto_by_name(mox* handle, const char* name);
[[nodiscard]] bool generic_set_arch_and_machine(mox* handle, mox_architecture architecture, std::uint32_t machine);
[[nodiscard]] bool generic_write_section_contents(mox* handle, mox_section* section, const void* data,
                                                  mox_file_ptr offset, mox_size_type count);
[[nodiscard]] bool generic_cannot_write_section_contents(mox* handle, mox_section* section, const void* data,
                                                         mox_file_ptr offset, mox_size_type count);

}  // namespace libmox
