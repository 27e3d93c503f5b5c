// Tests of turning ELF section headers into sections.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "lib/core/diag.h"
#include "lib/elf/elf.h"
#include "lib/elf/elf_internal.h"
#include "lib/elf/elf_test_util.h"

namespace libmox {
namespace {

using testing::count_of;
using testing::elf32_builder;
using testing::recognise_object;
using testing::section_names;

// Every test object starts from this builder: a little-endian ELF32 file for EM_AVR. Callers chain
// sections, segments and symbols onto the returned value and then call build().
elf32_builder avr_object() { return elf32_builder{}.little().machine(EM_AVR); }

// Dereferences the ELF-specific record attached to a section as it is, with no null check on the
// section or the record.
const elf_section_info& info_of(const mox_section* section) { return *elf_section_data(section); }

// Looks a section up by name in a recognised handle; a null result means no section has that name,
// as the ASSERT_NE checks below rely on.
mox_section* named(mox* handle, const char* name) { return mox_section_by_name(handle, name); }

// Each row builds a one-section object and checks the mox flags, the size and the entry size that
// recognition derives from the ELF type, flags and name.
TEST(ElfSections, FlagsFollowTypeAndFlags) {
  // One row: the section's name, its ELF type and flags, and the complete mox flag set recognition
  // must give it.
  struct flags_case {
    const char* name;
    std::uint32_t type;
    std::uint32_t flags;
    mox_section_flags expected;
  };
  constexpr auto contents = MOX_SEC_HAS_CONTENTS;
  // Without SHF_ALLOC a section is read only and neither allocated nor loaded. SHT_NOBITS drops
  // the contents flag. Names add flags: .debug_ and .zdebug_ give debugging and octets, .stab and
  // .gdb_index only debugging, the build-id note name only octets, and .zot.linkonce. gives
  // link-once. For .debug_alloc, SHF_ALLOC | SHF_WRITE make it data and not debugging despite the
  // name. An unknown processor type such as 0x70000001 still gets contents and read-only.
  const flags_case cases[] = {
      {".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR,
       MOX_SEC_ALLOCATED | MOX_SEC_LOADED | MOX_SEC_READ_ONLY | MOX_SEC_CODE | contents},
      {".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, MOX_SEC_ALLOCATED | MOX_SEC_LOADED | MOX_SEC_DATA | contents},
      {".rodata", SHT_PROGBITS, SHF_ALLOC,
       MOX_SEC_ALLOCATED | MOX_SEC_LOADED | MOX_SEC_READ_ONLY | MOX_SEC_DATA | contents},
      {".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, MOX_SEC_ALLOCATED},
      {".comment", SHT_PROGBITS, SHF_MERGE | SHF_STRINGS,
       MOX_SEC_READ_ONLY | MOX_SEC_MERGE | MOX_SEC_STRINGS | contents},
      {".debug_info", SHT_PROGBITS, 0, MOX_SEC_READ_ONLY | MOX_SEC_DEBUGGING | MOX_SEC_OCTETS | contents},
      {".zdebug_line", SHT_PROGBITS, 0, MOX_SEC_READ_ONLY | MOX_SEC_DEBUGGING | MOX_SEC_OCTETS | contents},
      {".note.zot.build-id", SHT_PROGBITS, 0, MOX_SEC_READ_ONLY | MOX_SEC_OCTETS | contents},
      {".stab", SHT_PROGBITS, 0, MOX_SEC_READ_ONLY | MOX_SEC_DEBUGGING | contents},
      {".gdb_index", SHT_PROGBITS, 0, MOX_SEC_READ_ONLY | MOX_SEC_DEBUGGING | contents},
      {".debug_alloc", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE,
       MOX_SEC_ALLOCATED | MOX_SEC_LOADED | MOX_SEC_DATA | contents},
      {".tdata", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE | SHF_TLS,
       MOX_SEC_ALLOCATED | MOX_SEC_LOADED | MOX_SEC_DATA | MOX_SEC_THREAD_LOCAL | contents},
      {".discard", SHT_PROGBITS, SHF_EXCLUDE, MOX_SEC_READ_ONLY | MOX_SEC_EXCLUDE | contents},
      {".zot.linkonce.t.f", SHT_PROGBITS, 0, MOX_SEC_READ_ONLY | MOX_SEC_LINK_ONCE | contents},
      {".unknown", 0x70000001, 0, MOX_SEC_READ_ONLY | contents},
      {".zot.attributes", SHT_ZOT_ATTRIBUTES, 0, MOX_SEC_READ_ONLY | contents},
  };
  // SCOPED_TRACE tags every failure inside the loop with the row's name, since all rows share the
  // same assertions.
  for (const flags_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every section is 4 bytes with sh_entsize 1, so the entry size check below shows which flag
    // combinations keep the entry size.
    const auto r = recognise_object(avr_object().section(c.name, c.type, c.flags, 4).entsize(1).build());
    ASSERT_TRUE(r.recognised) << r.messages;
    const mox_section* section = named(r.handle.get(), c.name);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->flags, c.expected);
    EXPECT_EQ(section->size, 4U);
    // The entry size survives only for mergeable or string sections. For example, .comment keeps 1
    // while .text reads back 0, although both headers said 1.
    EXPECT_EQ(section->entry_size, (c.flags & (SHF_MERGE | SHF_STRINGS)) != 0 ? 1U : 0U);
  }
}

// .text is header 1, .data is 2 and .bss is 3, because index 0 is the null header. sh_addralign 12
// is deliberately not a power of two.
TEST(ElfSections, GeometryComesFromTheHeader) {
  auto builder = avr_object()
                     .section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 6)
                     .align(2)
                     .section(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 2)
                     .addr(0x800100)
                     .align(12)
                     .section(".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 0x100)
                     .addr(0x800102)
                     .align(0);
  // The builder is kept so that offset_of can report where it placed section 1's contents.
  const auto r = recognise_object(builder.build());
  ASSERT_TRUE(r.recognised);
  const mox_section* text = named(r.handle.get(), ".text");
  const mox_section* data = named(r.handle.get(), ".data");
  const mox_section* bss = named(r.handle.get(), ".bss");
  // sh_addralign 2 gives log2 1.
  EXPECT_EQ(text->align_log2, 1U);
  // file_pos is the file offset that the builder gave section 1, .text.
  EXPECT_EQ(text->file_pos, static_cast<mox_file_ptr>(builder.offset_of(1)));
  EXPECT_EQ(data->vma, 0x800100U);
  // With no program headers, the load address equals the virtual address taken from sh_addr.
  EXPECT_EQ(data->lma, 0x800100U);
  EXPECT_EQ(data->align_log2, 2U);  // the lowest set bit of 12
  EXPECT_EQ(bss->size, 0x100U);
  EXPECT_EQ(bss->flags & MOX_SEC_HAS_CONTENTS, 0U);
  // sh_addralign 0 means no alignment constraint and gives log2 0, the same as an alignment of 1.
  EXPECT_EQ(bss->align_log2, 0U);
  // this_idx is the header index, 2 for .data. this_hdr points at the parsed header, so sh_addr
  // can be read back unchanged.
  EXPECT_EQ(info_of(data).this_idx, 2U);
  EXPECT_EQ(info_of(data).this_hdr->sh_addr, 0x800100U);
}

// Builds `length` string tables, all named .c, where table i links to table i-1. The last table's
// dependencies therefore run back through every earlier table down to section 0. The extended
// count and name index put those values in section 0's header, the ELF convention for when the
// 16-bit fields cannot hold them.
elf32_builder string_chain(std::uint32_t length) {
  auto builder = avr_object().extended_count().extended_name_index();
  // Table 1 links to 0, so the chain ends at the null section. Each table is 1 byte.
  for (std::uint32_t i = 1; i <= length; ++i) builder.section(".c", SHT_STRTAB, 0, 1).link(i - 1);
  return builder;
}

TEST(ElfSections, ShortChainOfStringTablesMakesEverySection) {
  // A chain three deep is accepted: each table becomes a section, in header order, and nothing is
  // printed.
  const auto r = recognise_object(string_chain(3).build());
  ASSERT_TRUE(r.recognised) << r.messages;
  EXPECT_EQ(section_names(r.handle.get()), (std::vector<std::string>{".c", ".c", ".c"}));
  EXPECT_EQ(r.messages, "");
}

// A 100000-deep chain is refused as a dependency loop. The measured time must stay under 5
// seconds, so recognition cannot take long to reach the refusal.
TEST(ElfSections, VeryLongChainOfStringTablesIsRefusedPromptly) {
  const auto bytes = string_chain(100000).build();
  const auto start = std::chrono::steady_clock::now();
  const auto r = recognise_object(bytes);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(r.recognised);
  // A refused file still leaves a handle to inspect, but none of its sections is kept.
  EXPECT_EQ(r.handle->section_count, 0U);
  // The loop warning is printed exactly once for the whole chain, not once per table.
  EXPECT_EQ(count_of(r.messages, "t.o: warning: loop in section dependencies detected\n"), 1U) << r.messages;
  EXPECT_LT(seconds, 5.0);
}

// .a is section 1 and links to 2; .b is section 2 and links back to 1. This two-table cycle fails
// with the same single warning.
TEST(ElfSections, StringTablesLinkedToEachOtherAreALoop) {
  const auto r = recognise_object(
      avr_object().section(".a", SHT_STRTAB, 0, 1).link(2).section(".b", SHT_STRTAB, 0, 1).link(1).build());
  EXPECT_FALSE(r.recognised);
  EXPECT_EQ(count_of(r.messages, "t.o: warning: loop in section dependencies detected\n"), 1U) << r.messages;
}

// A table whose sh_link is its own index 1 also fails recognition; no message is checked here.
TEST(ElfSections, StringTableLinkedToItselfFails) {
  const auto r = recognise_object(avr_object().section(".a", SHT_STRTAB, 0, 1).link(1).build());
  EXPECT_FALSE(r.recognised);
}

// Reads a little-endian 32-bit word from built bytes. Only the top byte is cast, because shifting
// the promoted lower bytes by 8 or 16 stays within int.
std::uint32_t get32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Shared by the symbol table tests. A table of these two symbols plus the null entry is 3 entries
// of 16 bytes, 48 bytes in all.
const std::vector<testing::elf32_test_symbol> two_symbols = {{"f", 0, 4, 0x12, 1}, {"g", 2, 0, 0x10, 0}};

// Builds one valid symbol table, then patches its header after building to make each row's case.
TEST(ElfSections, SymbolTablesAreRegisteredOrRefused) {
  struct symtab_case {
    const char* name;
    std::uint32_t entsize;
    std::uint32_t size;
    std::uint32_t info;
    bool recognised;
    std::int64_t symbols;
  };
  // Only the standard 16-byte entry size is accepted. sh_info 4 lies past a 3-entry table. An
  // empty table passes even with sh_info 1. The usable row reads 2 symbols: 48 / 16 = 3 entries,
  // less the null entry.
  const symtab_case cases[] = {
      {"usable", 16, 48, 1, true, 2},
      {"entry size 24", 24, 48, 1, false, 0},
      {"sh_info past the table", 16, 48, 4, false, 0},
      {"empty with sh_info 1", 16, 0, 1, true, 0},
  };
  for (const symtab_case& c : cases) {
    SCOPED_TRACE(c.name);
    auto builder = avr_object().section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4).symbols(two_symbols, 1);
    auto b = builder.build();
    // Section headers are 40 bytes each. .symtab is header 2, after the null header and .text, so
    // its header starts 80 bytes into the table.
    const std::size_t header = builder.header_table_offset() + 2 * 40;
    // In an ELF32 section header, offsets 20, 28 and 36 hold sh_size, sh_info and sh_entsize.
    builder.patch32(b, header + 20, c.size);
    builder.patch32(b, header + 28, c.info);
    builder.patch32(b, header + 36, c.entsize);
    const auto r = recognise_object(b);
    EXPECT_EQ(r.recognised, c.recognised);
    // Refused rows have nothing more to check.
    if (!r.recognised) continue;
    // An empty table's bogus global count is reset before anything uses it.
    if (c.size == 0) EXPECT_EQ(elf_data(r.handle.get())->sections[2]->sh_info, 0U);
    // Room for the two symbols, the null terminator the read writes after them, and one spare
    // slot.
    mox_symbol* table[4] = {};
    // The read returns the number of symbols, which does not count the null entry: 2 for the
    // usable table and 0 for the empty one.
    EXPECT_EQ(r.handle->target->read_symbol_table(r.handle.get(), table), c.symbols);
    // The symbol table and its strings are bookkeeping, not sections.
    EXPECT_EQ(section_names(r.handle.get()), (std::vector<std::string>{".text"}));
  }
}

// Each .symbols() call adds two sections, so the first table is header 2 and the second lands at
// 4.
TEST(ElfSections, SecondSymbolTableIsIgnored) {
  const auto r = recognise_object(avr_object()
                                      .section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4)
                                      .symbols(two_symbols, 1)
                                      .symbols(two_symbols, 1)
                                      .build());
  ASSERT_TRUE(r.recognised);
  // The first table found stays the symbol table; the later one only draws the warning.
  EXPECT_EQ(elf_data(r.handle.get())->symtab_index, 2U);
  // EXPECT_GE allows the warning to be printed more than once.
  EXPECT_GE(count_of(r.messages, "t.o: warning: multiple symbol tables detected - ignoring the table in section 4\n"),
            1U)
      << r.messages;
}

// Builds .text [1], a 24-byte SHT_RELA section [2] of two 12-byte entries that applies to section
// 1, and a symbol table [3]. The relocations link to the symbol table unless link_override names
// another index; ~0U means no override.
elf32_builder with_relocations(std::uint16_t type, std::uint32_t rela_flags, std::uint32_t link_override = ~0U) {
  auto builder = avr_object().type(type).section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4);
  builder.section(".rela.text", SHT_RELA, rela_flags, 24)
      .entsize(12)
      .info(1)
      .link(link_override == ~0U ? 3 : link_override);
  return builder.symbols(two_symbols, 1);
}

// In an ET_REL file with SHF_INFO_LINK, the relocation section is folded into .text: it is not
// listed as a section, and .text carries its 2 relocations as RELA.
TEST(ElfSections, RelocationsAttachToTheirTargetInRelocatableFiles) {
  const auto r = recognise_object(with_relocations(ET_REL, SHF_INFO_LINK).build());
  ASSERT_TRUE(r.recognised) << r.messages;
  EXPECT_EQ(section_names(r.handle.get()), (std::vector<std::string>{".text"}));
  const mox_section* text = named(r.handle.get(), ".text");
  EXPECT_EQ(text->relocation_count, 2U);
  EXPECT_NE(text->flags & MOX_SEC_RELOCS, 0U);
  EXPECT_EQ(text->uses_rela, 1U);
  EXPECT_NE(info_of(text).rela_hdr, nullptr);
  EXPECT_NE(r.handle->flags & MOX_HAS_RELOCS, 0U);
}

// Either an executable whose relocation section is allocated, or a file whose sh_link 0 names no
// symbol table, keeps .rela.text as an ordinary section and leaves .text without relocations.
TEST(ElfSections, RelocationsAreShownAsSectionsOtherwise) {
  struct shown_case {
    const char* name;
    elf32_builder builder;
  };
  const shown_case cases[] = {
      {"allocated in an executable", with_relocations(ET_EXEC, SHF_ALLOC)},
      {"linked to no symbol table", with_relocations(ET_REL, 0, 0)},
  };
  for (const shown_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = recognise_object(c.builder.build());
    ASSERT_TRUE(r.recognised) << r.messages;
    EXPECT_EQ(section_names(r.handle.get()), (std::vector<std::string>{".text", ".rela.text"}));
    EXPECT_EQ(named(r.handle.get(), ".text")->relocation_count, 0U);
  }
}

// The relocation section applies to section 1, .debug_info, and takes its debugging flag from that
// target.
TEST(ElfSections, RelocationsOfDebuggingSectionsAreDebugging) {
  const auto r = recognise_object(avr_object()
                                      .section(".debug_info", SHT_PROGBITS, 0, 4)
                                      .section(".rela.debug_info", SHT_RELA, 0, 12)
                                      .entsize(12)
                                      .info(1)
                                      .build());
  ASSERT_TRUE(r.recognised) << r.messages;
  EXPECT_NE(named(r.handle.get(), ".rela.debug_info")->flags & MOX_SEC_DEBUGGING, 0U);
}

// Overwrites program header `index` in already built bytes. ELF32 program headers are 32 bytes,
// with p_type, p_offset, p_vaddr, p_paddr, p_filesz and p_memsz at 0 to 20 and p_align at 28.
// p_flags at 24 is left as built.
void put_segment(const elf32_builder& builder, std::vector<std::uint8_t>& b, std::size_t index,
                 const testing::elf32_test_segment& segment) {
  const std::size_t at = builder.program_table_offset() + index * 32;
  builder.patch32(b, at, segment.type);
  builder.patch32(b, at + 4, segment.offset);
  builder.patch32(b, at + 8, segment.vaddr);
  builder.patch32(b, at + 12, segment.paddr);
  builder.patch32(b, at + 16, segment.filesz);
  builder.patch32(b, at + 20, segment.memsz);
  builder.patch32(b, at + 28, segment.align);
}

TEST(ElfSections, LoadAddressesComeFromProgramHeaders) {
  // Two empty program headers are reserved and filled in for each case after building, because
  // their offsets depend on where the builder placed .text (1) and .data (2).
  const auto builder = avr_object()
                           .type(ET_EXEC)
                           .segment({})
                           .segment({})
                           .section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4)
                           .section(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 2)
                           .addr(0x800100)
                           .section(".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 0x10)
                           .addr(0x800102)
                           .section(".comment", SHT_PROGBITS, 0, 4);
  struct load_case {
    const char* name;
    std::uint32_t data_paddr;
    std::uint64_t data_lma;
    std::uint64_t bss_lma;
  };
  // Physical addresses given: .data takes p_paddr 4 as its lma, and .bss, 2 bytes into the segment
  // at 0x800102, gets 4 + 2 = 6. When every p_paddr is 0, the lma falls back to the vma for both
  // sections.
  const load_case cases[] = {
      {"physical addresses given", 4, 4, 6},
      {"all physical addresses 0 with two loads", 0, 0x800100, 0x800102},
  };
  for (const load_case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = builder.build();
    // Segment 0 loads .text's 4 bytes at address 0, so .text's lma stays 0 in both rows.
    put_segment(builder, b, 0, {.type = PT_LOAD, .offset = builder.offset_of(1), .filesz = 4, .memsz = 4});
    // Segment 1 holds .data in its 2 file bytes and .bss in the rest of its 0x12 memory bytes,
    // 0x800102 up to 0x800111.
    put_segment(builder, b, 1,
                {.type = PT_LOAD,
                 .offset = builder.offset_of(2),
                 .vaddr = 0x800100,
                 .paddr = c.data_paddr,
                 .filesz = 2,
                 .memsz = 0x12});
    const auto r = recognise_object(b);
    ASSERT_TRUE(r.recognised) << r.messages;
    EXPECT_EQ(named(r.handle.get(), ".text")->lma, 0U);
    EXPECT_EQ(named(r.handle.get(), ".data")->lma, c.data_lma);
    EXPECT_EQ(named(r.handle.get(), ".data")->vma, 0x800100U);
    EXPECT_EQ(named(r.handle.get(), ".bss")->lma, c.bss_lma);
    // .comment is not allocated and lies in no segment, so its lma stays 0.
    EXPECT_EQ(named(r.handle.get(), ".comment")->lma, 0U);
  }
}

// A group [1] holding .text.f [2], with its signature symbol f in .symtab [3].
elf32_builder group_file(const std::vector<std::uint32_t>& words, std::uint32_t entsize = 4) {
  elf32_builder builder = avr_object();
  // The words become the group's contents. The first word is the group flag word, 1 marking
  // COMDAT, and the rest are member section indices.
  std::vector<std::uint8_t> contents(words.size() * 4);
  for (std::size_t i = 0; i < words.size(); ++i) builder.put32(contents.data() + i * 4, words[i]);
  // sh_link 3 names the symbol table and sh_info 1 names the signature symbol within it.
  builder.section(".group", SHT_GROUP, 0, 0).contents(contents).entsize(entsize).link(3).info(1).align(4);
  builder.section(".text.f", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR | SHF_GROUP, 4);
  // The signature symbol f is defined in section 2, .text.f.
  return builder.symbols({{"f", 0, 4, 0x12, 2}}, 1);
}

TEST(ElfSections, GroupsLinkTheirMembers) {
  // The words are the COMDAT flag, member 2, and then 1, the group itself. The last is reported as
  // an invalid entry while .text.f is still linked.
  const auto r = recognise_object(group_file({1, 2, 1}).build());
  ASSERT_TRUE(r.recognised) << r.messages;
  EXPECT_EQ(count_of(r.messages, "t.o: invalid entry (0x1) in group [1]\n"), 1U) << r.messages;
  mox_section* group = named(r.handle.get(), ".group");
  mox_section* member = named(r.handle.get(), ".text.f");
  // A COMDAT group is both a group and link-once.
  EXPECT_EQ(group->flags & (MOX_SEC_GROUP | MOX_SEC_LINK_ONCE), MOX_SEC_GROUP | MOX_SEC_LINK_ONCE);
  // A sole member's next_in_group points back to itself, a ring of one. The group section's own
  // next_in_group points at the first member.
  EXPECT_EQ(info_of(member).group.next_in_group, member);
  EXPECT_STREQ(info_of(member).group.group_name, "f");
  EXPECT_EQ(info_of(member).group_section, group);
  EXPECT_EQ(info_of(group).group.next_in_group, member);

  // captured_messages collects the diagnostics printed while it lives. %pA prints a section's
  // name, with a member's signature in brackets.
  testing::captured_messages captured;
  _mox_diagnostic("%pA %pA", static_cast<void*>(member), static_cast<void*>(group));
  const std::string printed = captured.take();
  EXPECT_EQ(printed, ".text.f[f] .group\n");
}

TEST(ElfSections, GroupProblemsAreReported) {
  struct group_case {
    const char* name;
    elf32_builder builder;
    bool recognised;
    const char* message;
  };
  // Flag 0 means not COMDAT: no message and no link-once. Entry size 8 makes the whole file fail.
  // Member 0, member 99 (printed 0x63) and member 3 (.symtab, type 2) are each reported and
  // skipped, and the file is still recognised.
  const group_case cases[] = {
      {"not COMDAT", group_file({0, 2}), true, nullptr},
      {"entry size 8", group_file({1, 2}, 8), false, "t.o: section group entry number 1 is corrupt\n"},
      {"member index 0", group_file({1, 0, 2}), true, "t.o: invalid entry (0) in group [1]\n"},
      {"member past the table", group_file({1, 99, 2}), true, "t.o: invalid entry (0x63) in group [1]\n"},
      {"member without a section", group_file({1, 3, 2}), true,
       "t.o: unexpected type (0x2) section `.symtab' in group [1]\n"},
  };
  for (const group_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = recognise_object(c.builder.build());
    EXPECT_EQ(r.recognised, c.recognised);
    if (c.message != nullptr) {
      EXPECT_EQ(count_of(r.messages, c.message), 1U) << r.messages;
    } else {
      EXPECT_EQ(r.messages, "");
    }
    if (!r.recognised) continue;
    mox_section* group = named(r.handle.get(), ".group");
    // The first content byte is the low byte of the little-endian flag word, so it is 1 only for
    // the COMDAT rows. The bytes are rebuilt just to read it.
    EXPECT_EQ(group->flags & MOX_SEC_LINK_ONCE, c.builder.build()[group->file_pos] == 1 ? MOX_SEC_LINK_ONCE : 0U);
    // The member keeps the signature name even when other entries are bad.
    EXPECT_STREQ(info_of(named(r.handle.get(), ".text.f")).group.group_name, "f");
  }
}

TEST(ElfSections, DecompressedGroupWithNoContentsHasNoMembers) {
  // Found by fuzzing: a group named like debugging information, stored compressed with an
  // uncompressed size of 0, delivers no words when the handle asks for decompressed sections.
  elf32_builder builder = avr_object();
  std::vector<std::uint8_t> contents(12);
  builder.put32(contents.data(), 1);      // ch_type: zlib
  builder.put32(contents.data() + 4, 0);  // ch_size
  builder.put32(contents.data() + 8, 1);  // ch_addralign
  // The whole contents are a 12-byte compression header with no data behind it. MOX_DECOMPRESS
  // below makes recognition read the group through decompression.
  builder.section(".debug", SHT_GROUP, SHF_COMPRESSED, 0).contents(contents).entsize(4).link(3).info(1).align(4);
  builder.section(".text.f", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR | SHF_GROUP, 4);
  builder.symbols({{"f", 0, 4, 0x12, 2}}, 1);
  const auto r = recognise_object(builder.build(), MOX_DECOMPRESS);
  ASSERT_TRUE(r.recognised) << r.messages;
  mox_section* group = named(r.handle.get(), ".debug");
  // The size reported is the uncompressed size from ch_size, 0.
  EXPECT_EQ(group->size, 0u);
  // With no words delivered, the member is never linked into a group.
  EXPECT_EQ(info_of(named(r.handle.get(), ".text.f")).group.next_in_group, nullptr);
}

TEST(ElfSections, SectionNamePastTheNameTableFailsTheFile) {
  auto builder = avr_object().section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4);
  const auto plain = builder.build();
  // Reads the name table's sh_size: its header sits at its index times 40 into the header table,
  // and sh_size is 20 bytes in.
  const std::uint32_t names_size = get32(plain, builder.header_table_offset() + builder.name_table_index() * 40 + 20);
  // The valid name offsets run from 0 to size - 1, so an sh_name equal to the name table's size is
  // just past the end and fails the file.
  const auto r = recognise_object(builder.name_offset(names_size).build());
  EXPECT_FALSE(r.recognised);
  const std::string expected = "t.o: invalid string offset " + std::to_string(names_size) +
                               " >= " + std::to_string(names_size) + " for section `.shstrtab'\n";
  EXPECT_EQ(count_of(r.messages, expected), 1U) << r.messages;
}

TEST(ElfSections, LinkOrderNeedsALinkedSection) {
  struct link_case {
    const char* name;
    std::uint32_t link;
    bool recognised;
  };
  // .exidx, section 2, has SHF_LINK_ORDER. sh_link 0 leaves it unlinked and 1 links it to .text.
  // 3, the name table, fails the file with a message naming index 3.
  const link_case cases[] = {
      {"no link", 0, true}, {"linked to .text", 1, true}, {"linked to the name table", 3, false}};
  for (const link_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = recognise_object(avr_object()
                                        .section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4)
                                        .section(".exidx", SHT_PROGBITS, SHF_ALLOC | SHF_LINK_ORDER, 4)
                                        .link(c.link)
                                        .build());
    EXPECT_EQ(r.recognised, c.recognised);
    if (!c.recognised) {
      EXPECT_EQ(count_of(r.messages, "t.o: sh_link [3] in section `.exidx' is incorrect\n"), 1U) << r.messages;
      continue;
    }
    // An unlinked section has a null linked_to.
    const mox_section* expected = c.link == 0 ? nullptr : named(r.handle.get(), ".text");
    EXPECT_EQ(info_of(named(r.handle.get(), ".exidx")).linked_to, expected);
  }
}

TEST(ElfSections, BuildIdentifierComesFromTheNote) {
  elf32_builder builder = avr_object();
  // A note header of namesz 4, descsz 4 and type 3, followed by the 4-byte name and the 4-byte
  // descriptor: 20 bytes, aligned to 4.
  std::vector<std::uint8_t> note(12 + 4 + 4);
  builder.put32(note.data(), 4);
  builder.put32(note.data() + 4, 4);
  builder.put32(note.data() + 8, 3);
  // Copies the three name characters and the terminator.
  std::memcpy(note.data() + 12, "ZOT", 4);
  const std::uint8_t id[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  std::memcpy(note.data() + 16, id, 4);
  const auto r =
      recognise_object(builder.section(".note.zot.build-id", SHT_NOTE, SHF_ALLOC, 0).contents(note).align(4).build());
  ASSERT_TRUE(r.recognised) << r.messages;
  // build_identifier holds the descriptor's size and bytes.
  const auto* build_id = static_cast<const elf_build_id*>(r.handle->build_identifier);
  ASSERT_NE(build_id, nullptr);
  ASSERT_EQ(build_id->size, 4U);
  EXPECT_EQ(std::memcmp(build_id->bytes, id, 4), 0);
}

TEST(ElfSections, NoteWalkRejectsMalformedAreas) {
  elf32_builder builder = avr_object();
  struct note_case {
    const char* name;
    std::vector<std::uint32_t> words;
    std::uint64_t alignment;
    bool ok;
  };
  // Each row gives namesz, descsz and type, then name and descriptor words. Failures: type 3 with
  // this owner and an empty descriptor; namesz 40 in a 16-byte area; descsz 8 where 4 bytes
  // remain; alignment 16 although the note fits; and an 8-byte area shorter than the 12-byte
  // header. A type 3 note with another owner and a 4-byte descriptor passes.
  const note_case cases[] = {
      {"empty ZOT type 3 note", {4, 0, 3, 0x00544F5A}, 4, false},
      {"name longer than the area", {40, 0, 1, 0}, 4, false},
      {"descriptor past the end", {4, 8, 7, 0x00544F5A, 0}, 4, false},
      {"alignment 16", {4, 0, 7, 0x00544F5A}, 16, false},
      {"short header", {4, 0}, 4, false},
      {"other owner", {4, 4, 3, 0x00585858, 1}, 4, true},
  };
  // A handle for an object with no sections is enough; each area is walked directly, at offset 0
  // with the row's alignment.
  const auto r = recognise_object(builder.build());
  ASSERT_TRUE(r.recognised);
  for (const note_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> area(c.words.size() * 4);
    for (std::size_t i = 0; i < c.words.size(); ++i) builder.put32(area.data() + i * 4, c.words[i]);
    // The name words were written as numbers; keep "ZOT\0" in file order.
    if (c.words.size() > 3 && c.words[3] == 0x00544F5A) std::memcpy(area.data() + 12, "ZOT", 4);
    EXPECT_EQ(elf_walk_notes(r.handle.get(), area.data(), area.size(), 0, c.alignment), c.ok);
  }
}

}  // namespace
}  // namespace libmox
