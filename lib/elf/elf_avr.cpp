// The AVR ELF backend: the default vector, machine selection from the header flags, relocation names.
#include <strings.h>

#include <array>

#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "lib/core/reloc.h"
#include "lib/elf/elf.h"
#include "lib/elf/elf_internal.h"

namespace libmox {
namespace {

// The low seven bits of an AVR object's e_flags name the machine it was built for.
constexpr std::uint32_t avr_machine_mask = 0x7F;
// Machine reported for a flags value of 0, above 107, or a value in range that is not listed.
constexpr std::uint32_t avr_default_machine = 2;

// Slot m - 1 holds m for each listed machine and 2 for every other value from 1 to 107. For
// example, flags 7 falls in slot 6 and gives 2.
consteval std::array<std::uint8_t, 107> make_avr_machine_table() {
  std::array<std::uint8_t, 107> table{};
  for (auto& machine : table) machine = avr_default_machine;
  for (const std::uint8_t machine : {1, 2, 3, 4, 5, 6, 25, 31, 35, 51, 100, 101, 102, 103, 104, 105, 106, 107})
    table[machine - 1] = machine;
  return table;
}

constexpr std::array<std::uint8_t, 107> avr_machine_from_flags = make_avr_machine_table();
static_assert(avr_machine_from_flags.size() == 107);
static_assert(avr_machine_from_flags[4] == 5 && avr_machine_from_flags[6] == 2 && avr_machine_from_flags[106] == 107);

// Lookups index this table directly by relocation type, so entry i must have type i; the check
// below enforces that.
constexpr std::array<mox_reloc_howto, 37> avr_howto_table = {{
    {0, "R_AVR_NONE"},
    {1, "R_AVR_32"},
    {2, "R_AVR_7_PCREL"},
    {3, "R_AVR_13_PCREL"},
    {4, "R_AVR_16"},
    {5, "R_AVR_16_PM"},
    {6, "R_AVR_LO8_LDI"},
    {7, "R_AVR_HI8_LDI"},
    {8, "R_AVR_HH8_LDI"},
    {9, "R_AVR_LO8_LDI_NEG"},
    {10, "R_AVR_HI8_LDI_NEG"},
    {11, "R_AVR_HH8_LDI_NEG"},
    {12, "R_AVR_LO8_LDI_PM"},
    {13, "R_AVR_HI8_LDI_PM"},
    {14, "R_AVR_HH8_LDI_PM"},
    {15, "R_AVR_LO8_LDI_PM_NEG"},
    {16, "R_AVR_HI8_LDI_PM_NEG"},
    {17, "R_AVR_HH8_LDI_PM_NEG"},
    {18, "R_AVR_CALL"},
    {19, "R_AVR_LDI"},
    {20, "R_AVR_6"},
    {21, "R_AVR_6_ADIW"},
    {22, "R_AVR_MS8_LDI"},
    {23, "R_AVR_MS8_LDI_NEG"},
    {24, "R_AVR_LO8_LDI_GS"},
    {25, "R_AVR_HI8_LDI_GS"},
    {26, "R_AVR_8"},
    {27, "R_AVR_8_LO8"},
    {28, "R_AVR_8_HI8"},
    {29, "R_AVR_8_HLO8"},
    {30, "R_AVR_DIFF8"},
    {31, "R_AVR_DIFF16"},
    {32, "R_AVR_DIFF32"},
    {33, "R_AVR_LDS_STS_16"},
    {34, "R_AVR_PORT6"},
    {35, "R_AVR_PORT5"},
    {36, "R_AVR_32_PCREL"},
}};

consteval bool howto_types_are_indices() {
  for (unsigned i = 0; i < avr_howto_table.size(); ++i)
    if (avr_howto_table[i].type != i) return false;
  return true;
}
static_assert(howto_types_are_indices());

// What each library relocation code becomes on AVR. The range check of "ldi" operands
// (R_AVR_LDI) has no code of its own: it is only ever asked for by name.
struct avr_code_pair {
  mox_reloc_code code;
  std::uint8_t type;
};
// Listed by library code rather than by type, so this table is searched linearly.
constexpr std::array<avr_code_pair, 36> avr_reloc_codes = {{
    {MOX_RELOC_NONE, 0},
    {MOX_RELOC_32, 1},
    {MOX_RELOC_AVR_7_PCREL, 2},
    {MOX_RELOC_AVR_13_PCREL, 3},
    {MOX_RELOC_16, 4},
    {MOX_RELOC_AVR_16_PM, 5},
    {MOX_RELOC_AVR_LO8_LDI, 6},
    {MOX_RELOC_AVR_HI8_LDI, 7},
    {MOX_RELOC_AVR_HH8_LDI, 8},
    {MOX_RELOC_AVR_MS8_LDI, 22},
    {MOX_RELOC_AVR_LO8_LDI_NEG, 9},
    {MOX_RELOC_AVR_HI8_LDI_NEG, 10},
    {MOX_RELOC_AVR_HH8_LDI_NEG, 11},
    {MOX_RELOC_AVR_MS8_LDI_NEG, 23},
    {MOX_RELOC_AVR_LO8_LDI_PM, 12},
    {MOX_RELOC_AVR_LO8_LDI_GS, 24},
    {MOX_RELOC_AVR_HI8_LDI_PM, 13},
    {MOX_RELOC_AVR_HI8_LDI_GS, 25},
    {MOX_RELOC_AVR_HH8_LDI_PM, 14},
    {MOX_RELOC_AVR_LO8_LDI_PM_NEG, 15},
    {MOX_RELOC_AVR_HI8_LDI_PM_NEG, 16},
    {MOX_RELOC_AVR_HH8_LDI_PM_NEG, 17},
    {MOX_RELOC_AVR_CALL, 18},
    {MOX_RELOC_AVR_6, 20},
    {MOX_RELOC_AVR_6_ADIW, 21},
    {MOX_RELOC_8, 26},
    {MOX_RELOC_AVR_8_LO, 27},
    {MOX_RELOC_AVR_8_HI, 28},
    {MOX_RELOC_AVR_8_HLO, 29},
    {MOX_RELOC_AVR_DIFF8, 30},
    {MOX_RELOC_AVR_DIFF16, 31},
    {MOX_RELOC_AVR_DIFF32, 32},
    {MOX_RELOC_AVR_LDS_STS_16, 33},
    {MOX_RELOC_AVR_PORT6, 34},
    {MOX_RELOC_AVR_PORT5, 35},
    {MOX_RELOC_32_PCREL, 36},
}};
static_assert(avr_reloc_codes.size() == 36);

// Each type 0 to 36 must be reached by exactly one code, except 19 (R_AVR_LDI), which no code
// reaches.
consteval bool every_type_but_ldi_has_one_code() {
  std::array<int, 37> seen{};
  for (const avr_code_pair& pair : avr_reloc_codes) ++seen[pair.type];
  for (unsigned type = 0; type < seen.size(); ++type)
    if (seen[type] != (type == 19 ? 0 : 1)) return false;
  return true;
}
static_assert(every_type_but_ldi_has_one_code());

// ".noinit" is matched by its 7-character name and made NOBITS, allocated and writable; the null
// row ends the list.
constexpr std::array<elf_special_section, 2> avr_special_sections = {{
    {".noinit", 7, 0, SHT_NOBITS, SHF_ALLOC | SHF_WRITE},
    {nullptr, 0, 0, 0, 0},
}};

}  // namespace

// Only the low seven flag bits count. e_flags 0x85 gives m = 5 and machine 5, while m = 0 or an
// unlisted 7 gives 2.
bool elf32_avr_object_hook(mox* handle) {
  const std::uint32_t m = elf_data(handle)->header.e_flags & avr_machine_mask;
  const std::uint32_t machine =
      m >= 1 && m <= avr_machine_from_flags.size() ? avr_machine_from_flags[m - 1] : avr_default_machine;
  return mox_arch_set(handle, MOX_ARCH_AVR, machine);
}

bool elf32_avr_final_write_processing(mox* handle) {
  elf_file_header& header = elf_data(handle)->header;
  // A handle with no architecture entry is written as machine 0, which falls back to 2.
  const std::uint32_t machine = handle->architecture_entry != nullptr ? handle->architecture_entry->machine : 0;
  const std::uint32_t number = machine >= 1 && machine <= avr_machine_from_flags.size()
                                   ? avr_machine_from_flags[machine - 1]
                                   : avr_default_machine;
  header.e_machine = EM_AVR;
  // The relaxation bit and anything above the machine number belong to the object, not to us.
  header.e_flags = (header.e_flags & ~avr_machine_mask) | number;
  return true;
}

bool elf32_avr_info_to_howto(mox* handle, elf_relocation* relocation) {
  // The relocation type is the low byte of r_info. Types 37 to 255 are rejected below with
  // MOX_ERR_BAD_VALUE.
  const std::uint64_t type = relocation->r_info & 0xFF;
  if (type >= avr_howto_table.size()) {
    _mox_diagnostic("%pB: unsupported relocation type %#x", static_cast<void*>(handle), static_cast<unsigned>(type));
    mox_set_error(MOX_ERR_BAD_VALUE);
    return false;
  }
  relocation->howto = &avr_howto_table[type];
  return true;
}

// No code maps to type 19, so this lookup never returns R_AVR_LDI. An unknown code returns null
// without setting an error here.
const void* elf32_avr_howto_by_code(mox* handle, int code) {
  (void)handle;
  for (const avr_code_pair& pair : avr_reloc_codes)
    if (pair.code == code) return &avr_howto_table[pair.type];
  return nullptr;
}

// The match ignores case, so "r_avr_16" finds R_AVR_16. Name lookup is the only route to
// R_AVR_LDI.
const void* elf32_avr_howto_by_name(mox* handle, const char* name) {
  (void)handle;
  for (const mox_reloc_howto& howto : avr_howto_table)
    if (strcasecmp(howto.name, name) == 0) return &howto;
  return nullptr;
}

// Page sizes of 1 and RELA by default. Objects with EM_AVR_OLD are accepted through the first
// alternate machine.
constexpr elf_target_params elf32_avr_params = {
    .architecture = MOX_ARCH_AVR,
    .target_id = 6,
    .target_os = 0,
    .machine_code = EM_AVR,
    .os_abi = 0,
    .max_page_size = 1,
    .min_page_size = 1,
    .common_page_size = 1,
    .segment_alignment = 0,
    .uses_rela_by_default = true,
    .info_to_howto = elf32_avr_info_to_howto,
    .object_hook = elf32_avr_object_hook,
    .section_from_header = elf_create_section_for_header,
    .section_flags = nullptr,
    .section_from_program_header = elf_create_segment_sections,
    .core_process_status = nullptr,
    .core_process_info = nullptr,
    .alternate_machine_1 = EM_AVR_OLD,
    .alternate_machine_2 = 0,
    .sizes = &elf32_class_sizes,
    .special_sections = avr_special_sections.data(),
    .attributes_section_type = SHT_ZOT_ATTRIBUTES,
    .sign_extend_addresses = false,
};

namespace {

// The generic ELF32 little-endian vector, with recognition priority set to 1 and both howto
// lookups replaced by the AVR ones.
consteval mox_target avr_target() {
  mox_target t = elf32_target("elf32-avr", MOX_LITTLE_ENDIAN, &elf32_avr_params);
  t.recognition_priority = 1;
  t.howto_by_code = elf32_avr_howto_by_code;
  t.howto_by_name = elf32_avr_howto_by_name;
  return t;
}

}  // namespace

constexpr mox_target elf32_avr_vec = avr_target();
// A compile-time check that no slot is left empty and that sections are made as the object hook
// makes them.
static_assert(all_slots_filled(elf32_avr_vec) && elf_sections_made_as_hook_makes_them(elf32_avr_vec));

}  // namespace libmox
