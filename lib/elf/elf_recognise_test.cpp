// Tests of ELF32 recognition: identification, header checks, section and program header tables.
#include <gtest/gtest.h>

#include <functional>

#include "lib/elf/elf.h"
#include "lib/elf/elf_internal.h"
#include "lib/elf/elf_test_util.h"

namespace libmox {
namespace {

using testing::elf32_builder;
using testing::recognise_object;
using testing::recognise_with;

// A little-endian AVR relocatable file with .text and .data. The builder adds the null header and
// the name table around these two.
elf32_builder small_object() {
  return elf32_builder{}
      .little()
      .machine(EM_AVR)
      .section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4)
      .section(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 2);
}

using bytes_fn = std::function<std::vector<std::uint8_t>()>;

// The expected result for the same bytes under the AVR target and each of the two generic targets.
struct vector_case {
  const char* name;
  bytes_fn bytes;
  mox_error avr;
  mox_error little;
  mox_error big;
};

TEST(ElfRecognise, EachVectorAcceptsOrRefuses) {
  constexpr mox_error ok = MOX_ERR_NONE;
  constexpr mox_error wrong = MOX_ERR_WRONG_FORMAT;
  const vector_case cases[] = {
      {"plain AVR object", [] { return small_object().build(); }, ok, ok, wrong},
      {"40-byte file",
       [] {
         auto b = small_object().build();
         // 40 bytes is shorter than the 52-byte file header, so the first read already fails.
         b.resize(40);
         return b;
       },
       wrong, wrong, wrong},
      {"ELF64 class",
       [] {
         auto b = small_object().build();
         // Byte 4 is EI_CLASS, and 2 marks a 64-bit file.
         b[4] = 2;
         return b;
       },
       wrong, wrong, wrong},
      {"EI_VERSION 0",
       [] {
         auto b = small_object().build();
         // Byte 6 is EI_VERSION.
         b[6] = 0;
         return b;
       },
       wrong, wrong, wrong},
      {"EI_DATA 3",
       [] {
         auto b = small_object().build();
         // Byte 5 is EI_DATA, and 3 names neither byte order.
         b[5] = 3;
         return b;
       },
       wrong, wrong, wrong},
      {"big-endian AVR machine", [] { return small_object().big().build(); }, wrong, wrong, ok},
      {"little-endian machine 40", [] { return small_object().machine(40).build(); }, wrong, ok, wrong},
      {"old AVR machine code 4183", [] { return small_object().machine(EM_AVR_OLD).build(); }, ok, ok, wrong},
      {"core file", [] { return small_object().type(ET_CORE).build(); }, wrong, wrong, wrong},
      {"relocatable without section headers", [] { return small_object().no_section_headers().build(); }, wrong, wrong,
       wrong},
      {"executable without section headers", [] { return small_object().type(ET_EXEC).no_section_headers().build(); },
       ok, ok, wrong},
      {"section header entry size 32",
       [] {
         auto b = small_object().build();
         // Byte 46 is the low byte of e_shentsize. 32 with a nonzero e_shnum fails
         // header_plausible.
         b[46] = 32;
         return b;
       },
       wrong, wrong, wrong},
      {"sh_link equal to the section count",
       [] {
         auto builder = small_object();
         // An sh_link equal to the count is one past the last index, so links_in_range refuses it.
         return builder.link(builder.section_count()).build();
       },
       wrong, wrong, wrong},
      {"RELA with sh_info past the table",
       [] {
         auto builder = small_object();
         // sh_info is an index for RELA sections, so 99 lies past the table.
         return builder.section(".rela.text", SHT_RELA, 0, 12).entsize(12).info(99).build();
       },
       wrong, wrong, wrong},
      {"extended count of 0",
       [] {
         auto builder = small_object().extended_count();
         auto b = builder.build();
         // Offset 20 in header zero is sh_size. With the extended count it holds the real count,
         // and 0 is refused.
         builder.patch32(b, builder.header_table_offset() + 20, 0);
         return b;
       },
       wrong, wrong, wrong},
      {"no sections but a name table index",
       [] {
         auto b = small_object().type(ET_EXEC).no_section_headers().build();
         // Byte 50 is the low byte of e_shstrndx. A name index with no section table is refused by
         // read_tables.
         b[50] = 1;
         return b;
       },
       wrong, wrong, wrong},
      {"more program headers than the file can hold",
       [] {
         auto b = small_object().build();
         b[28] = 52;  // e_phoff
         b[44] = 0xFF;
         // 4095 headers need 131040 bytes, far more than this file holds.
         b[45] = 0x0F;  // e_phnum 0xFFF
         return b;
       },
       wrong, wrong, wrong},
      {"truncated section header table",
       [] {
         auto b = small_object().build();
         // Cutting 20 bytes leaves half of the last header. The whole headers before it pass their
         // checks, and the short read then gives up with a truncation error. The big-endian vector
         // refuses the little-endian file before reading any tables.
         b.resize(b.size() - 20);
         return b;
       },
       MOX_ERR_FILE_TRUNCATED, MOX_ERR_FILE_TRUNCATED, wrong},
  };
  // The same bytes are run against all three vectors.
  for (const vector_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = c.bytes();
    EXPECT_EQ(recognise_with(elf32_avr_vec, bytes), c.avr);
    EXPECT_EQ(recognise_with(elf32_little_vec, bytes), c.little);
    EXPECT_EQ(recognise_with(elf32_big_vec, bytes), c.big);
  }
}

TEST(ElfRecognise, DefaultTargetWinsForAvrAndGenericTargetsTakeTheRest) {
  struct target_case {
    const char* name;
    elf32_builder builder;
    const mox_target* winner;
  };
  const target_case cases[] = {
      {"AVR object", small_object(), &elf32_avr_vec},
      {"machine 40, little-endian", small_object().machine(40), &elf32_little_vec},
      {"machine 40, big-endian", small_object().machine(40).big(), &elf32_big_vec},
  };
  for (const target_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = recognise_object(c.builder.build());
    ASSERT_TRUE(r.recognised);
    EXPECT_EQ(r.handle->target, c.winner);
    // Only the two named sections appear; the null header and the name table make none.
    EXPECT_EQ(testing::section_names(r.handle.get()), (std::vector<std::string>{".text", ".data"}));
  }
}

TEST(ElfRecognise, HandleFlagsAndStartAddressFollowTheHeader) {
  struct flags_case {
    const char* name;
    std::uint16_t type;
    bool segment;
    mox_flagword expected;
  };
  const flags_case cases[] = {
      {"relocatable", ET_REL, false, 0},
      {"executable", ET_EXEC, true, MOX_EXECUTABLE | MOX_PAGED},
      {"shared object", ET_DYN, false, MOX_DYNAMIC},
  };
  for (const flags_case& c : cases) {
    SCOPED_TRACE(c.name);
    auto builder = small_object().type(c.type).entry(0x1234);
    // A PT_NULL segment is enough to make e_phnum nonzero and set MOX_PAGED.
    if (c.segment) builder.segment({.type = PT_NULL});
    const auto r = recognise_object(builder.build());
    ASSERT_TRUE(r.recognised);
    EXPECT_EQ(r.handle->flags & (MOX_EXECUTABLE | MOX_DYNAMIC | MOX_PAGED), c.expected);
    // The entry address comes from e_entry whatever the file type.
    EXPECT_EQ(r.handle->entry_address, 0x1234U);
  }
}

TEST(ElfRecognise, ExecutableWithoutSectionHeadersHasNoSections) {
  // An executable without a section table passes header_plausible, and read_tables skips straight
  // to the program headers.
  const auto r = recognise_object(small_object().type(ET_EXEC).no_section_headers().build());
  ASSERT_TRUE(r.recognised);
  EXPECT_EQ(r.handle->section_count, 0U);
  EXPECT_EQ(r.messages, "");
}

TEST(ElfRecognise, ExtendedCountsComeFromSectionHeaderZero) {
  // Four sections, the name table and the null header make six headers.
  auto builder = small_object()
                     .section(".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 1)
                     .section(".comment", SHT_PROGBITS, 0, 3)
                     .extended_count()
                     .extended_name_index();
  const auto r = recognise_object(builder.build());
  ASSERT_TRUE(r.recognised) << r.messages;
  EXPECT_EQ(elf_data(r.handle.get())->section_count, 6U);
  // The extended name index is read from header zero's sh_link and points at the last of the six
  // headers.
  EXPECT_EQ(elf_data(r.handle.get())->header.e_shstrndx, 5U);
  EXPECT_EQ(testing::section_names(r.handle.get()), (std::vector<std::string>{".text", ".data", ".bss", ".comment"}));
}

// Three sections, the name table and the null header give five.
TEST(ElfRecognise, ExtendedCountOfFiveGivesFiveHeaders) {
  auto builder = small_object().section(".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 1).extended_count();
  const auto r = recognise_object(builder.build());
  ASSERT_TRUE(r.recognised);
  EXPECT_EQ(elf_data(r.handle.get())->section_count, 5U);
}

struct warning_case {
  const char* name;
  bytes_fn bytes;
  bool recognised;
  std::vector<std::string> sections;
  const char* warning;
};

TEST(ElfRecognise, DamageWarningsAreGivenOncePerFile) {
  const warning_case cases[] = {
      {"name table index names a PROGBITS header",
       [] {
         auto b = small_object().build();
         // Index 1 names .text, a PROGBITS header. The index is reset to 0, the file is still
         // recognised, and no sections are made.
         b[50] = 1;
         return b;
       },
       true,
       {},
       "warning: t.o has a corrupt string table index"},
      {"extended name index names a PROGBITS header",
       [] {
         auto builder = small_object().extended_name_index();
         auto b = builder.build();
         // Offset 24 in header zero is sh_link, the extended name index, here set to .data.
         builder.patch32(b, builder.header_table_offset() + 24, 2);
         return b;
       },
       true,
       {},
       "warning: t.o has a corrupt string table index"},
      {"section past the end and a bad name index",
       [] {
         // The section extent is checked while headers are decoded, before the name index is
         // checked. The past-the-end warning therefore comes first, and the corrupt-index warning
         // is never printed.
         auto b = small_object().section(".big", SHT_PROGBITS, 0, 4).size(0x10000).build();
         b[50] = 1;
         return b;
       },
       true,
       {},
       "warning: t.o has a section extending past end of file"},
      {"section past the end only",
       [] { return small_object().section(".big", SHT_PROGBITS, 0, 4).size(0x10000).build(); },
       true,
       {".text", ".data", ".big"},
       "warning: t.o has a section extending past end of file"},
      {"program header alignment 12",
       [] {
         // Both 12 and 24 are not powers of two, yet only one warning is given.
         return small_object().type(ET_EXEC).segment({.type = PT_LOAD, .align = 12}).segment({.align = 24}).build();
       },
       true,
       {".text", ".data"},
       "warning: t.o has a program header with invalid alignment"},
  };
  for (const warning_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = recognise_object(c.bytes());
    EXPECT_EQ(r.recognised, c.recognised);
    ASSERT_NE(r.handle, nullptr);
    EXPECT_EQ(testing::section_names(r.handle.get()), c.sections);
    // Exactly one damage warning of any kind is printed per file.
    EXPECT_EQ(testing::count_of(r.messages, "warning: t.o has"), 1U) << r.messages;
    EXPECT_EQ(testing::count_of(r.messages, c.warning), 1U) << r.messages;
    EXPECT_TRUE(r.handle->damage_warned);
  }
}

TEST(ElfRecognise, InvalidProgramAlignmentKeepsItsLowestBit) {
  const auto r = recognise_object(small_object()
                                      .type(ET_EXEC)
                                      .segment({.type = PT_LOAD, .align = 12})
                                      .segment({.type = PT_LOAD, .align = 0})
                                      .segment({.type = PT_LOAD, .align = 16})
                                      .build());
  ASSERT_TRUE(r.recognised);
  const elf_program_header* headers = elf_data(r.handle.get())->program_headers;
  // 12 keeps only its lowest set bit, 4. Zero is left as it is, and 16 is already a power of two.
  EXPECT_EQ(headers[0].p_align, 4U);
  EXPECT_EQ(headers[1].p_align, 0U);
  EXPECT_EQ(headers[2].p_align, 16U);
}

TEST(ElfRecognise, ZeroProgramAlignmentIsSilent) {
  // A zero alignment skips the power-of-two test entirely.
  const auto r = recognise_object(small_object().type(ET_EXEC).segment({.type = PT_LOAD, .align = 0}).build());
  ASSERT_TRUE(r.recognised);
  EXPECT_EQ(r.messages, "");
  EXPECT_FALSE(r.handle->damage_warned);
}

TEST(ElfRecognise, ZeroNameTableIndexMakesNoSections) {
  auto b = small_object().build();
  b[50] = 0;
  const auto r = recognise_object(b);
  ASSERT_TRUE(r.recognised);
  EXPECT_EQ(r.handle->section_count, 0U);
  // Header 0 is no string table either.
  EXPECT_EQ(testing::count_of(r.messages, "warning: t.o has a corrupt string table index\n"), 1U);
}

TEST(ElfRecognise, FailedRecognitionLeavesNoSections) {
  auto b = small_object().build();
  // An ELF64 class byte makes every vector refuse the file, so recognition as a whole fails.
  b[4] = 2;
  const auto r = recognise_object(b);
  EXPECT_FALSE(r.recognised);
  EXPECT_EQ(r.error, MOX_ERR_FORMAT_NOT_RECOGNIZED);
  EXPECT_EQ(r.handle->section_count, 0U);
}

}  // namespace
}  // namespace libmox
