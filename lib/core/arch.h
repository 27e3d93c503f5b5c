// Architectures and machines: the unknown entry and the AVR chain.
#pragma once

#include <cstdint>

namespace libmox {

struct mox;
struct mox_section;

enum mox_architecture : std::uint32_t { MOX_ARCH_UNKNOWN = 0, MOX_ARCH_AVR = 58 };

struct mox_arch_entry {
  std::int32_t word_bits;
  std::int32_t address_bits;
  std::int32_t byte_bits;
  mox_architecture architecture;
  std::uint32_t machine;
  const char* architecture_name;
  const char* display_name;
  std::uint32_t section_alignment;
  bool is_default;
  const mox_arch_entry* (*compatible)(const mox_arch_entry* a, const mox_arch_entry* b);
  bool (*scan)(const mox_arch_entry* entry, const char* text);
  void* (*fill)(std::uint64_t count, bool big_endian, bool code);
  const mox_arch_entry* next;
  std::int32_t max_reloc_offset;
};

extern const mox_arch_entry mox_unknown_arch;

[[nodiscard]] const mox_arch_entry* mox_arch_lookup(mox_architecture architecture, std::uint32_t machine);
[[nodiscard]] bool mox_arch_set(mox* handle, mox_architecture architecture, std::uint32_t machine);
[[nodiscard]] const mox_arch_entry* mox_arch_scan(const char* text);
/// Null-terminated list of every display name on the general heap; the caller frees the list only.
[[nodiscard]] const char** mox_arch_names();
[[nodiscard]] const char* mox_arch_display_name(mox_architecture architecture, std::uint32_t machine);
[[nodiscard]] const char* mox_handle_arch_name(const mox* handle);
[[nodiscard]] mox_architecture mox_handle_architecture(const mox* handle);
[[nodiscard]] std::uint32_t mox_handle_machine(const mox* handle);
[[nodiscard]] int mox_handle_byte_bits(const mox* handle);
[[nodiscard]] int mox_handle_address_bits(const mox* handle);
[[nodiscard]] const mox_arch_entry* mox_handle_arch_entry(const mox* handle);
[[nodiscard]] unsigned mox_arch_octets_per_byte(mox_architecture architecture, std::uint32_t machine);
[[nodiscard]] unsigned mox_section_octets_per_byte(const mox* handle, const mox_section* section);
[[nodiscard]] const mox_arch_entry* mox_arch_compatible(const mox* a, const mox* b, bool accept_unknown);
[[nodiscard]] void* mox_arch_zero_fill(std::uint64_t count, bool big_endian, bool code);

[[nodiscard]] bool generic_arch_scan(const mox_arch_entry* entry, const char* text);
[[nodiscard]] const mox_arch_entry* generic_arch_compatible(const mox_arch_entry* a, const mox_arch_entry* b);

}  // namespace libmox
