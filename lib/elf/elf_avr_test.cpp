// Tests of the AVR backend: machines from header flags, section data and relocation names.
#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <string>

#include "lib/core/reloc.h"
#include "lib/elf/elf.h"
#include "lib/elf/elf_internal.h"
#include "lib/elf/elf_test_util.h"

namespace libmox {
namespace {

using testing::elf32_builder;
using testing::recognise_object;

// A little-endian EM_AVR object with the given header flags and one .text section; callers may
// still override the machine code.
elf32_builder avr_object(std::uint32_t eflags) {
  return elf32_builder{}.little().machine(EM_AVR).eflags(eflags).section(".text", SHT_PROGBITS, SHF_ALLOC, 2);
}

// The machine is the low 7 bits of e_flags when that value is one the backend knows, else 2. For
// example, 0x85 & 0x7f = 5 and 0x164 & 0x7f = 100 are kept, while 0x7F, 0x6C and 0x07 fall back to
// 2. Both EM_AVR and EM_AVR_OLD select elf32_avr_vec.
TEST(ElfAvr, MachineComesFromTheHeaderFlags) {
  struct machine_case {
    std::uint32_t eflags;
    std::uint16_t machine_code;
    std::uint32_t machine;
  };
  const machine_case cases[] = {
      {0x85, EM_AVR, 5},  {0x00, EM_AVR, 2},    {0x7F, EM_AVR, 2},      {0x6B, EM_AVR, 107},
      {0x6C, EM_AVR, 2},  {0x19, EM_AVR, 25},   {0x01, EM_AVR, 1},      {0x07, EM_AVR, 2},
      {0x33, EM_AVR, 51}, {0x164, EM_AVR, 100}, {0x23, EM_AVR_OLD, 35}, {0x06, EM_AVR_OLD, 6},
  };
  for (const machine_case& c : cases) {
    SCOPED_TRACE(c.eflags);
    const auto r = recognise_object(avr_object(c.eflags).machine(c.machine_code).build());
    ASSERT_TRUE(r.recognised);
    // Recognition picks the AVR vector itself, not a generic ELF one, for both machine codes.
    EXPECT_EQ(r.handle->target, &elf32_avr_vec);
    EXPECT_EQ(mox_handle_architecture(r.handle.get()), MOX_ARCH_AVR);
    EXPECT_EQ(mox_handle_machine(r.handle.get()), c.machine);
  }
}

// A machine code that is neither AVR code lands on the generic little-endian vector, which reports
// no architecture even with AVR-looking flags.
TEST(ElfAvr, GenericTargetsLeaveTheArchitectureUnknown) {
  const auto r = recognise_object(avr_object(0x85).machine(40).build());
  ASSERT_TRUE(r.recognised);
  EXPECT_EQ(r.handle->target, &elf32_little_vec);
  EXPECT_EQ(mox_handle_architecture(r.handle.get()), MOX_ARCH_UNKNOWN);
}

// Pins the vector's fixed fields. The two generic vectors name each other as alternatives and have
// priority 2, while the AVR vector has priority 1 and no alternative.
TEST(ElfAvr, VectorValues) {
  const mox_target& t = elf32_avr_vec;
  EXPECT_STREQ(t.name, "elf32-avr");
  EXPECT_EQ(t.flavour, MOX_FLAVOUR_ELF);
  EXPECT_EQ(t.data_order, MOX_LITTLE_ENDIAN);
  EXPECT_EQ(t.header_order, MOX_LITTLE_ENDIAN);
  EXPECT_EQ(t.handle_flags_mask, 0xcec1ffU);
  EXPECT_EQ(t.section_flags_mask, 0x3c1a13fU);
  EXPECT_EQ(t.symbol_prefix, 0);
  EXPECT_EQ(t.member_pad_char, '/');
  EXPECT_EQ(t.member_name_max, 15);
  EXPECT_EQ(t.recognition_priority, 1);
  EXPECT_TRUE(t.keeps_section_symbols);
  EXPECT_EQ(t.alternative_target, nullptr);
  EXPECT_EQ(elf32_little_vec.alternative_target, &elf32_big_vec);
  EXPECT_EQ(elf32_big_vec.alternative_target, &elf32_little_vec);
  EXPECT_EQ(elf32_little_vec.recognition_priority, 2);
  EXPECT_EQ(elf32_big_vec.header_order, MOX_BIG_ENDIAN);
  // backend_data holds the ELF parameters; through them the AVR vector also accepts EM_AVR_OLD as
  // a machine code.
  const auto* params = static_cast<const elf_target_params*>(t.backend_data);
  EXPECT_EQ(params->machine_code, EM_AVR);
  EXPECT_EQ(params->alternate_machine_1, EM_AVR_OLD);
  EXPECT_EQ(params->target_id, 6);
  EXPECT_EQ(static_cast<const elf_target_params*>(elf32_little_vec.backend_data)->target_id, 44);
}

TEST(ElfAvr, SectionsCarryElfDataAndNoinitIsSpecial) {
  const auto r = recognise_object(avr_object(0x85).build());
  ASSERT_TRUE(r.recognised);
  // A section read from the file gets ELF section data, RELA relocations and a section symbol
  // owned by the handle, named like the section, with value 0.
  const mox_section* text = mox_section_by_name(r.handle.get(), ".text");
  ASSERT_NE(text->format_data, nullptr);
  EXPECT_EQ(elf_section_data(text)->this_hdr->sh_type, SHT_PROGBITS);
  EXPECT_EQ(text->uses_rela, 1U);
  ASSERT_NE(text->symbol, nullptr);
  EXPECT_STREQ(text->symbol->name, ".text");
  EXPECT_EQ(text->symbol->section, text);
  EXPECT_EQ(text->symbol->owner, r.handle.get());
  EXPECT_EQ(text->symbol->flags, MOX_SYM_SECTION);
  EXPECT_EQ(text->symbol->value, 0U);
  EXPECT_EQ(text->symbol->user_data.p, nullptr);

  // A section created by name takes its ELF header from the name: only exactly ".noinit" becomes
  // SHT_NOBITS with SHF_ALLOC | SHF_WRITE, while ".noinit.x" keeps SHT_NULL.
  mox_section* noinit = mox_section_create(r.handle.get(), ".noinit", MOX_SEC_NO_FLAGS);
  ASSERT_NE(noinit, nullptr);
  EXPECT_EQ(elf_section_data(noinit)->this_hdr->sh_type, SHT_NOBITS);
  EXPECT_EQ(elf_section_data(noinit)->this_hdr->sh_flags, SHF_ALLOC | SHF_WRITE);
  mox_section* other = mox_section_create(r.handle.get(), ".noinit.x", MOX_SEC_NO_FLAGS);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(elf_section_data(other)->this_hdr->sh_type, SHT_NULL);
}

// The type is the low byte of r_info: 0x512 gives 0x12 = 18, the index of R_AVR_CALL in the name
// table below. 36 is the last type, so 37 and 0xFF are refused.
TEST(ElfAvr, RelocationTypesMapToTheirNames) {
  const auto r = recognise_object(avr_object(0x85).build());
  ASSERT_TRUE(r.recognised);
  struct type_case {
    std::uint64_t r_info;
    const char* name;
  };
  const type_case cases[] = {
      {0, "R_AVR_NONE"}, {0x512, "R_AVR_CALL"}, {36, "R_AVR_32_PCREL"}, {37, nullptr}, {0xFF, nullptr}};
  for (const type_case& c : cases) {
    SCOPED_TRACE(c.r_info);
    elf_relocation relocation{0, c.r_info, 0, nullptr};
    testing::captured_messages captured;
    // Cleared first so that MOX_ERR_BAD_VALUE below can only come from this call.
    mox_set_error(MOX_ERR_NONE);
    const bool ok = elf32_avr_info_to_howto(r.handle.get(), &relocation);
    const std::string messages = captured.take();
    EXPECT_EQ(ok, c.name != nullptr);
    if (c.name != nullptr) {
      EXPECT_STREQ(relocation.howto->name, c.name);
      continue;
    }
    char expected[64];
    // The message prints the raw r_info value; for the refused cases that equals the type.
    std::snprintf(expected, sizeof expected, "t.o: unsupported relocation type %#x\n", static_cast<unsigned>(c.r_info));
    EXPECT_EQ(testing::count_of(messages, expected), 1U) << messages;
    EXPECT_EQ(mox_get_error(), MOX_ERR_BAD_VALUE);
  }
}

// Lookup by name ignores case and needs no handle; an empty or unknown name gives null.
TEST(ElfAvr, HowtoByNameIgnoresCase) {
  struct name_case {
    const char* name;
    int type;
  };
  const name_case cases[] = {
      {"R_AVR_CALL", 18}, {"r_avr_call", 18}, {"R_Avr_Diff32", 32}, {"R_AVR_NOPE", -1}, {"", -1}};
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* howto = static_cast<const mox_reloc_howto*>(elf32_avr_vec.howto_by_name(nullptr, c.name));
    if (c.type < 0) {
      EXPECT_EQ(howto, nullptr);
      continue;
    }
    ASSERT_NE(howto, nullptr);
    EXPECT_EQ(howto->type, static_cast<unsigned>(c.type));
  }
}

// The final write sets e_machine back to EM_AVR and replaces the low 7 bits of e_flags with the
// machine, keeping higher bits. For example, 0x100 with machine 25 gives 0x119. Machine 0 is
// written as 2, so 0x85 becomes 0x82.
TEST(ElfAvr, FinalWriteNamesTheMachine) {
  struct test_case {
    std::uint32_t machine;
    std::uint32_t flags_before;
    std::uint32_t flags_after;
  };
  const test_case cases[] = {{5, 0x80, 0x85}, {107, 0x1, 0x6b}, {25, 0x100, 0x119}, {0, 0x85, 0x82}};
  for (const test_case& c : cases) {
    const auto r = recognise_object(avr_object(0x85).build());
    ASSERT_TRUE(r.recognised);
    // A reference into the handle's ELF data, so the edits below are what the final write sees.
    elf_file_header& header = elf_data(r.handle.get())->header;
    header.e_machine = EM_AVR_OLD;
    header.e_flags = c.flags_before;
    ASSERT_TRUE(mox_arch_set(r.handle.get(), MOX_ARCH_AVR, c.machine)) << c.machine;
    ASSERT_TRUE(elf32_avr_final_write_processing(r.handle.get()));
    EXPECT_EQ(header.e_machine, EM_AVR);
    EXPECT_EQ(header.e_flags, c.flags_after) << c.machine;
  }
}

// Each name's index is its relocation type, 0 to 36.
constexpr const char* avr_relocation_names[] = {
    "R_AVR_NONE",
    "R_AVR_32",
    "R_AVR_7_PCREL",
    "R_AVR_13_PCREL",
    "R_AVR_16",
    "R_AVR_16_PM",
    "R_AVR_LO8_LDI",
    "R_AVR_HI8_LDI",
    "R_AVR_HH8_LDI",
    "R_AVR_LO8_LDI_NEG",
    "R_AVR_HI8_LDI_NEG",
    "R_AVR_HH8_LDI_NEG",
    "R_AVR_LO8_LDI_PM",
    "R_AVR_HI8_LDI_PM",
    "R_AVR_HH8_LDI_PM",
    "R_AVR_LO8_LDI_PM_NEG",
    "R_AVR_HI8_LDI_PM_NEG",
    "R_AVR_HH8_LDI_PM_NEG",
    "R_AVR_CALL",
    "R_AVR_LDI",
    "R_AVR_6",
    "R_AVR_6_ADIW",
    "R_AVR_MS8_LDI",
    "R_AVR_MS8_LDI_NEG",
    "R_AVR_LO8_LDI_GS",
    "R_AVR_HI8_LDI_GS",
    "R_AVR_8",
    "R_AVR_8_LO8",
    "R_AVR_8_HI8",
    "R_AVR_8_HLO8",
    "R_AVR_DIFF8",
    "R_AVR_DIFF16",
    "R_AVR_DIFF32",
    "R_AVR_LDS_STS_16",
    "R_AVR_PORT6",
    "R_AVR_PORT5",
    "R_AVR_32_PCREL",
};
// The loop below uses this length as the number of types, so it is pinned here.
static_assert(std::size(avr_relocation_names) == 37);

// Each name must resolve, in its own and in lower case, to the entry whose type is its index, and
// that entry's name is the upper-case spelling.
TEST(ElfAvr, EveryRelocationNameFindsItsType) {
  for (unsigned type = 0; type < std::size(avr_relocation_names); ++type) {
    const char* name = avr_relocation_names[type];
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* spelling : {name, lower.c_str()}) {
      const auto* howto = static_cast<const mox_reloc_howto*>(elf32_avr_vec.howto_by_name(nullptr, spelling));
      ASSERT_NE(howto, nullptr) << spelling;
      EXPECT_EQ(howto->type, type) << spelling;
      EXPECT_STREQ(howto->name, name);
    }
    // The relocation reader names the same entry for the type.
    elf_relocation relocation{0, type, 0, nullptr};
    // A null handle is enough for every valid type.
    ASSERT_TRUE(elf32_avr_info_to_howto(nullptr, &relocation));
    EXPECT_STREQ(relocation.howto->name, name);
  }
}

// Generic and AVR-specific codes map to AVR entries; R_AVR_8_LO8 and its two neighbours answer to
// codes spelled without the 8. MOX_RELOC_UNUSED, the count sentinel and -1 give null.
TEST(ElfAvr, HowtoByCode) {
  struct code_case {
    int code;
    const char* name;
  };
  const code_case cases[] = {
      {MOX_RELOC_NONE, "R_AVR_NONE"},
      {MOX_RELOC_32, "R_AVR_32"},
      {MOX_RELOC_16, "R_AVR_16"},
      {MOX_RELOC_8, "R_AVR_8"},
      {MOX_RELOC_32_PCREL, "R_AVR_32_PCREL"},
      {MOX_RELOC_AVR_7_PCREL, "R_AVR_7_PCREL"},
      {MOX_RELOC_AVR_13_PCREL, "R_AVR_13_PCREL"},
      {MOX_RELOC_AVR_16_PM, "R_AVR_16_PM"},
      {MOX_RELOC_AVR_LO8_LDI, "R_AVR_LO8_LDI"},
      {MOX_RELOC_AVR_HI8_LDI, "R_AVR_HI8_LDI"},
      {MOX_RELOC_AVR_HH8_LDI, "R_AVR_HH8_LDI"},
      {MOX_RELOC_AVR_MS8_LDI, "R_AVR_MS8_LDI"},
      {MOX_RELOC_AVR_LO8_LDI_NEG, "R_AVR_LO8_LDI_NEG"},
      {MOX_RELOC_AVR_HI8_LDI_NEG, "R_AVR_HI8_LDI_NEG"},
      {MOX_RELOC_AVR_HH8_LDI_NEG, "R_AVR_HH8_LDI_NEG"},
      {MOX_RELOC_AVR_MS8_LDI_NEG, "R_AVR_MS8_LDI_NEG"},
      {MOX_RELOC_AVR_LO8_LDI_PM, "R_AVR_LO8_LDI_PM"},
      {MOX_RELOC_AVR_LO8_LDI_GS, "R_AVR_LO8_LDI_GS"},
      {MOX_RELOC_AVR_HI8_LDI_PM, "R_AVR_HI8_LDI_PM"},
      {MOX_RELOC_AVR_HI8_LDI_GS, "R_AVR_HI8_LDI_GS"},
      {MOX_RELOC_AVR_HH8_LDI_PM, "R_AVR_HH8_LDI_PM"},
      {MOX_RELOC_AVR_LO8_LDI_PM_NEG, "R_AVR_LO8_LDI_PM_NEG"},
      {MOX_RELOC_AVR_HI8_LDI_PM_NEG, "R_AVR_HI8_LDI_PM_NEG"},
      {MOX_RELOC_AVR_HH8_LDI_PM_NEG, "R_AVR_HH8_LDI_PM_NEG"},
      {MOX_RELOC_AVR_CALL, "R_AVR_CALL"},
      {MOX_RELOC_AVR_6, "R_AVR_6"},
      {MOX_RELOC_AVR_6_ADIW, "R_AVR_6_ADIW"},
      {MOX_RELOC_AVR_8_LO, "R_AVR_8_LO8"},
      {MOX_RELOC_AVR_8_HI, "R_AVR_8_HI8"},
      {MOX_RELOC_AVR_8_HLO, "R_AVR_8_HLO8"},
      {MOX_RELOC_AVR_DIFF8, "R_AVR_DIFF8"},
      {MOX_RELOC_AVR_DIFF16, "R_AVR_DIFF16"},
      {MOX_RELOC_AVR_DIFF32, "R_AVR_DIFF32"},
      {MOX_RELOC_AVR_LDS_STS_16, "R_AVR_LDS_STS_16"},
      {MOX_RELOC_AVR_PORT6, "R_AVR_PORT6"},
      {MOX_RELOC_AVR_PORT5, "R_AVR_PORT5"},
      {MOX_RELOC_UNUSED, nullptr},
      {MOX_RELOC_CODE_COUNT, nullptr},
      {-1, nullptr},
  };
  for (const code_case& c : cases) {
    const auto* howto = static_cast<const mox_reloc_howto*>(elf32_avr_vec.howto_by_code(nullptr, c.code));
    if (c.name == nullptr) {
      EXPECT_EQ(howto, nullptr) << c.code;
      continue;
    }
    ASSERT_NE(howto, nullptr) << c.name;
    EXPECT_STREQ(howto->name, c.name);
  }
  // The generic targets carry no AVR relocations.
  mox_set_error(MOX_ERR_NONE);
  EXPECT_EQ(elf32_little_vec.howto_by_code(nullptr, MOX_RELOC_AVR_CALL), nullptr);
}

}  // namespace
}  // namespace libmox
