// Tests of reading ELF symbol tables, and of dynamic symbols recovered without section headers.
#include <gtest/gtest.h>

#include "lib/elf/elf.h"
#include "lib/elf/elf_internal.h"
#include "lib/elf/elf_test_util.h"

namespace libmox {
namespace {

using testing::count_of;
using testing::elf32_builder;
using testing::elf32_test_symbol;
using testing::recognise_object;

// Each st_info byte packs the binding in its high nibble and the type in its low one, so 0x12 is
// global binding with function type and 0x03 is local binding with section type.
constexpr std::uint8_t local_section = 0x03;
constexpr std::uint8_t global_object = 0x11;
constexpr std::uint8_t global_function = 0x12;
constexpr std::uint16_t shn_abs = 0xFFF1;
constexpr std::uint16_t shn_common = 0xFFF2;

// Lays out the null section, .text as section 1 (0x40 bytes) and the symbol table as section 2,
// whose header the tests below patch at offset 2 * 40. The .text address is 0 for relocatable
// objects and 0x100 otherwise, which is what the executable test subtracts.
elf32_builder object_with(const std::vector<elf32_test_symbol>& symbols, std::uint16_t type = ET_REL) {
  return elf32_builder{}
      .little()
      .machine(EM_AVR)
      .type(type)
      .section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x40)
      .addr(type == ET_REL ? 0 : 0x100)
      .symbols(symbols, 0);
}

// Holds one read: bound is the byte size the caller must supply for the pointer table, count is
// what the read returned, and messages is the text emitted during the read only.
struct symbol_read {
  std::int64_t bound = 0;
  std::int64_t count = 0;
  std::vector<mox_symbol*> table;
  std::string messages;
};

// When the bound is negative, the read is skipped and the result keeps count 0 and an empty table.
// Otherwise the table is prefilled with nulls and gets one slot beyond bound / sizeof(pointer), so
// the entry after the last symbol can always be indexed. Messages are captured around the read,
// not around the bound query.
symbol_read read_symbols(mox* handle, bool dynamic = false) {
  symbol_read r;
  const mox_target& t = *handle->target;
  r.bound = dynamic ? t.dynamic_symbol_table_bound(handle) : t.symbol_table_bound(handle);
  if (r.bound < 0) return r;
  r.table.assign(static_cast<std::size_t>(r.bound) / sizeof(mox_symbol*) + 1, nullptr);
  testing::captured_messages captured;
  r.count = dynamic ? t.read_dynamic_symbols(handle, r.table.data()) : t.read_symbol_table(handle, r.table.data());
  r.messages = captured.take();
  return r;
}

// In SHN_COMMON entries the value field holds 2 and 1 while the sizes are 4 and 10, and the reader
// reports each size as the value. Summing common symbols that are not section symbols gives 4 + 10
// = 14; "typed" lives in section 1 and is left out.
TEST(ElfSymbols, CommonSymbolsCarryTheirSizeAsValue) {
  const auto r = recognise_object(object_with({{"small", 2, 4, global_object, shn_common},
                                               {"large", 1, 10, global_object, shn_common},
                                               {"typed", 0, 8, 0x15, 1}})
                                      .build());
  ASSERT_TRUE(r.recognised);
  const symbol_read s = read_symbols(r.handle.get());
  ASSERT_EQ(s.count, 3);
  std::uint64_t common_total = 0;
  for (std::int64_t i = 0; i < s.count; ++i)
    if (mox_is_com_section(s.table[i]->section) && (s.table[i]->flags & MOX_SYM_SECTION) == 0)
      common_total += s.table[i]->value;
  EXPECT_EQ(s.table[0]->value, 4U);
  EXPECT_EQ(s.table[1]->value, 10U);
  EXPECT_EQ(common_total, 14U);
  // A common-type symbol in a real section is an object there.
  EXPECT_STREQ(s.table[2]->section->name, ".text");
  EXPECT_EQ(s.table[2]->flags, MOX_SYM_GLOBAL | MOX_SYM_ELF_COMMON | MOX_SYM_OBJECT);
  // The handle's count leaves out the null entry at index 0, so three given symbols give 3.
  EXPECT_EQ(r.handle->symbol_count, 3U);
}

TEST(ElfSymbols, BoundAndCountFollowTheTableSize) {
  struct size_case {
    const char* name;
    std::size_t symbols;  // besides the null symbol
    std::int64_t bound;
  };
  // The bound is 8 bytes per table entry, the null symbol included: one entry gives 8 and ten give
  // 80. The count covers only the entries besides the null one.
  const size_case cases[] = {{"only the null symbol", 0, 8}, {"ten entries", 9, 80}};
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r =
        recognise_object(object_with(std::vector<elf32_test_symbol>(c.symbols, {"s", 0, 0, 0x10, 1})).build());
    ASSERT_TRUE(r.recognised);
    const symbol_read s = read_symbols(r.handle.get());
    EXPECT_EQ(s.bound, c.bound);
    EXPECT_EQ(s.count, static_cast<std::int64_t>(c.symbols));
    // The slot just past the returned symbols must hold null.
    EXPECT_EQ(s.table[c.symbols], nullptr);
  }
}

TEST(ElfSymbols, FieldsFollowBindingTypeAndIndex) {
  struct symbol_case {
    elf32_test_symbol symbol;
    const char* name;
    const char* section;
    mox_vma value;
    mox_symbol_flags flags;
  };
  // Each case is one symbol, in the order they sit in the table. An unnamed section symbol takes
  // the name of its section; index 0 maps to *UND* with no flags. Index 2 (the symbol table's own
  // section) and the reserved 0xFF00 are both expected to land in *ABS*. Binding 10 (0xA1) gives
  // MOX_SYM_UNIQUE, while the GLOBAL flag stays off.
  const symbol_case cases[] = {
      {{"", 0, 0, local_section, 1},
       ".text",
       ".text",
       0,
       MOX_SYM_LOCAL | MOX_SYM_SECTION | MOX_SYM_DEBUGGING | MOX_SYM_SECTION_USED},
      {{"main", 0x20, 4, global_function, 1}, "main", ".text", 0x20, MOX_SYM_GLOBAL | MOX_SYM_FUNCTION},
      {{"ext", 0, 0, 0x10, 0}, "ext", "*UND*", 0, 0},
      {{"weak", 4, 0, 0x20, 1}, "weak", ".text", 4, MOX_SYM_WEAK},
      {{"abs", 0x55, 0, 0x00, shn_abs}, "abs", "*ABS*", 0x55, MOX_SYM_LOCAL},
      {{"file.c", 0, 0, 0x04, shn_abs}, "file.c", "*ABS*", 0, MOX_SYM_LOCAL | MOX_SYM_FILE | MOX_SYM_DEBUGGING},
      {{"tls", 0, 0, 0x16, 1}, "tls", ".text", 0, MOX_SYM_GLOBAL | MOX_SYM_THREAD_LOCAL},
      {{"ifunc", 0, 0, 0x1A, 1}, "ifunc", ".text", 0, MOX_SYM_GLOBAL | MOX_SYM_INDIRECT_FUNCTION},
      {{"unique", 0, 0, 0xA1, 1}, "unique", ".text", 0, MOX_SYM_UNIQUE | MOX_SYM_OBJECT},
      {{"in_symtab", 0, 0, 0x11, 2}, "in_symtab", "*ABS*", 0, MOX_SYM_GLOBAL | MOX_SYM_OBJECT},
      {{"far", 0, 0, 0x11, 0xFF00}, "far", "*ABS*", 0, MOX_SYM_GLOBAL | MOX_SYM_OBJECT},
  };
  std::vector<elf32_test_symbol> symbols;
  for (const symbol_case& c : cases) symbols.push_back(c.symbol);
  const auto r = recognise_object(object_with(symbols).build());
  ASSERT_TRUE(r.recognised);
  const symbol_read s = read_symbols(r.handle.get());
  // The null entry is not returned, so table[i] lines up with cases[i].
  ASSERT_EQ(s.count, static_cast<std::int64_t>(std::size(cases)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const mox_symbol& symbol = *s.table[i];
    EXPECT_STREQ(symbol.name, cases[i].name);
    EXPECT_STREQ(symbol.section->name, cases[i].section);
    EXPECT_EQ(symbol.value, cases[i].value);
    EXPECT_EQ(symbol.flags, cases[i].flags);
    EXPECT_EQ(symbol.owner, r.handle.get());
  }
}

TEST(ElfSymbols, ExecutableValuesAreRelativeToTheirSection) {
  const auto r = recognise_object(object_with({{"f", 0x120, 2, global_function, 1}}, ET_EXEC).build());
  ASSERT_TRUE(r.recognised);
  const symbol_read s = read_symbols(r.handle.get());
  ASSERT_EQ(s.count, 1);
  EXPECT_EQ(s.table[0]->value, 0x20U);
}

// Index 0xFFFF says the real index lives in an SHT_SYMTAB_SHNDX section that is absent. The whole
// read then fails with -1, and exactly one message names the entry by its table position: "b" is
// number 2 and the null symbol is 0.
TEST(ElfSymbols, ExtendedIndexWithoutItsTableFailsTheRead) {
  const auto r = recognise_object(object_with({{"a", 0, 0, 0x10, 1}, {"b", 0, 0, 0x10, 0xFFFF}}).build());
  ASSERT_TRUE(r.recognised);
  const symbol_read s = read_symbols(r.handle.get());
  EXPECT_EQ(s.count, -1);
  EXPECT_EQ(count_of(s.messages, "t.o symbol number 2 references nonexistent SHT_SYMTAB_SHNDX section\n"), 1U)
      << s.messages;
}

TEST(ElfSymbols, ExtendedIndexTableSuppliesTheSection) {
  auto builder = object_with({{"a", 0, 0, 0x10, 0xFFFF}});
  // One 32-bit entry for each table slot, the null one included; slot 1 holds section index 1, so
  // "a" resolves to .text. link(2) ties the index table to the symbol table section.
  std::vector<std::uint8_t> indices(8);
  builder.put32(indices.data() + 4, 1);
  builder.section(".symtab_shndx", SHT_SYMTAB_SHNDX, 0, 0).contents(indices).link(2).entsize(4);
  const auto r = recognise_object(builder.build());
  ASSERT_TRUE(r.recognised) << r.messages;
  const symbol_read s = read_symbols(r.handle.get());
  ASSERT_EQ(s.count, 1);
  EXPECT_STREQ(s.table[0]->section->name, ".text");
}

// With no symbol table, the bound still leaves room for the terminating null (8), the read returns
// no symbols, and asking for the dynamic table fails outright.
TEST(ElfSymbols, NoSymbolTableMeansAnEmptyOne) {
  const auto r =
      recognise_object(elf32_builder{}.little().machine(EM_AVR).section(".text", SHT_PROGBITS, SHF_ALLOC, 4).build());
  ASSERT_TRUE(r.recognised);
  EXPECT_EQ(r.handle->flags & MOX_HAS_SYMBOLS, 0U);
  const symbol_read s = read_symbols(r.handle.get());
  EXPECT_EQ(s.bound, 8);
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(read_symbols(r.handle.get(), true).bound, -1);
}

TEST(ElfSymbols, SymbolsPastTheFileEndAreNotRead) {
  auto builder = object_with({{"a", 0, 0, 0x10, 1}});
  auto b = builder.build();
  // Offset 20 in a 40-byte ELF32 section header is sh_size, so this claims 0x10000 sixteen-byte
  // symbols, far past the file end.
  builder.patch32(b, builder.header_table_offset() + 2 * 40 + 20, 0x100000);  // .symtab sh_size
  const auto r = recognise_object(b);
  ASSERT_TRUE(r.recognised);
  // The error is reset first, so the check below sees only what the bound query sets.
  mox_set_error(MOX_ERR_NONE);
  EXPECT_EQ(r.handle->target->symbol_table_bound(r.handle.get()), -1);
  EXPECT_EQ(mox_get_error(), MOX_ERR_FILE_TRUNCATED);
  // Sized for every claimed entry plus a terminator, so the failing read could not overrun the
  // buffer even if it wrote all of them.
  std::vector<mox_symbol*> table(0x10000 + 1);
  EXPECT_EQ(r.handle->target->read_symbol_table(r.handle.get(), table.data()), -1);
}

// Copies names into owned strings, so results outlive their handle and compare field by field
// through the defaulted ==.
struct visited_symbol {
  std::string name;
  std::string section;
  mox_vma value;
  mox_symbol_flags flags;
  bool operator==(const visited_symbol&) const = default;
};

struct visit_result {
  std::int64_t count = 0;
  mox_error error = MOX_ERR_NONE;
  std::vector<visited_symbol> symbols;
  std::string messages;
};

visited_symbol copy_of(const mox_symbol& s) { return {s.name, s.section->name, s.value, s.flags}; }

visit_result read_whole(mox* handle) {
  visit_result r;
  mox_set_error(MOX_ERR_NONE);
  const symbol_read s = read_symbols(handle);
  // A failed bound is reported as -1, the same value for_each_symbol returns on failure, so the
  // two paths compare directly.
  r.count = s.bound < 0 ? -1 : s.count;
  r.error = mox_get_error();
  r.messages = s.messages;
  for (std::int64_t i = 0; i < r.count; ++i) r.symbols.push_back(copy_of(*s.table[static_cast<std::size_t>(i)]));
  return r;
}

visit_result visit(mox* handle) {
  visit_result r;
  mox_set_error(MOX_ERR_NONE);
  testing::captured_messages captured;
  // The callback receives one symbol at a time. Symbols from windows that succeeded before a
  // failure are dropped below, because read_whole records none when the count is -1.
  r.count = for_each_symbol(handle, [&r](mox*, const mox_symbol* s) { r.symbols.push_back(copy_of(*s)); });
  r.messages = captured.take();
  r.error = mox_get_error();
  if (r.count < 0) r.symbols.clear();
  return r;
}

std::vector<std::uint8_t> with_symtab_size(elf32_builder builder, std::uint32_t size) {
  auto bytes = builder.build();
  builder.patch32(bytes, builder.header_table_offset() + 2 * 40 + 20, size);
  return bytes;
}

// Visiting a window at a time must give exactly what reading the whole table gives, failures
// and their messages included.
TEST(ElfSymbols, VisitingGivesWhatReadingGives) {
  // Every fifth symbol is common and the rest sit in .text; types alternate between object and
  // function, and values and sizes vary, so any misplaced window shows up as a field mismatch.
  std::vector<elf32_test_symbol> many;
  for (std::uint32_t i = 0; i < 2500; ++i)
    many.push_back({"s" + std::to_string(i), i, i % 7, i % 3 == 0 ? global_object : global_function,
                    static_cast<std::uint16_t>(i % 5 == 0 ? shn_common : 1)});
  std::vector<elf32_test_symbol> late_xindex = many;
  // Only entry 2000 asks for the absent extended index table, so the failure comes after many
  // symbols have already been handled.
  late_xindex[2000].shndx = 0xFFFF;
  struct visit_case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::int64_t expected_count;
  };
  const visit_case cases[] = {
      {"common and ordinary", object_with({{"c", 2, 4, global_object, shn_common}, {"f", 8, 2, global_function, 1},
                                           {"", 0, 0, local_section, 1}}).build(), 3},
      {"only the null symbol", object_with({}).build(), 0},
      {"several windows", object_with(many).build(), 2500},
      {"extended index missing in a later window", object_with(late_xindex).build(), -1},
      {"table past the end of the file", with_symtab_size(object_with(many), 0x100000), -1},
  };
  for (const visit_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each path gets its own handle from the same bytes, so what one path stores on the handle,
    // such as symbol_count, cannot feed the other.
    const auto once = recognise_object(c.bytes);
    const auto twice = recognise_object(c.bytes);
    ASSERT_TRUE(once.recognised && twice.recognised);
    const visit_result read = read_whole(once.handle.get());
    const visit_result visited = visit(twice.handle.get());
    EXPECT_EQ(read.count, c.expected_count);
    EXPECT_EQ(visited.count, read.count);
    EXPECT_EQ(visited.error, read.error);
    EXPECT_EQ(visited.messages, read.messages);
    EXPECT_TRUE(visited.symbols == read.symbols);
    EXPECT_EQ(twice.handle->symbol_count, once.handle->symbol_count);
  }
}

// A table that claims far more symbols than anything in the file names: the visit holds one
// window of records, never one record per symbol in the handle's memory.
TEST(ElfSymbols, VisitingAHugeTableHoldsOnlyAWindow) {
  constexpr std::uint32_t claimed = 1u << 20;
  elf32_builder builder = object_with({{"c", 2, 4, global_object, shn_common}});
  auto bytes = builder.build();
  // The appended table starts on a 4-byte boundary. Its 2^20 entries of 16 zero bytes make 16 MiB,
  // and offsets 16 and 20 of the symbol table header (sh_offset and sh_size) are pointed at it.
  bytes.resize((bytes.size() + 3) / 4 * 4);
  const auto table_offset = static_cast<std::uint32_t>(bytes.size());
  bytes.resize(bytes.size() + std::size_t{claimed} * 16);  // all-zero symbols, undefined and nameless
  const std::uint32_t symtab_header = builder.header_table_offset() + 2 * 40;
  builder.patch32(bytes, symtab_header + 16, table_offset);
  builder.patch32(bytes, symtab_header + 20, claimed * 16);
  const auto r = recognise_object(bytes);
  ASSERT_TRUE(r.recognised) << r.messages;
  ASSERT_EQ(r.handle->target->symbol_table_bound(r.handle.get()), std::int64_t{claimed} * 8);
  const std::uint64_t pool_before = r.handle->allocated_bytes;
  std::uint64_t undefined = 0;
  const std::int64_t count = for_each_symbol(r.handle.get(), [&undefined](mox*, const mox_symbol* s) {
    if (mox_is_und_section(s->section)) ++undefined;
  });
  // All-zero entries have index 0, so each one except the skipped null entry at slot 0 counts as
  // undefined: 2^20 - 1.
  EXPECT_EQ(count, std::int64_t{claimed} - 1);
  EXPECT_EQ(undefined, claimed - 1);
  // The handle's pool may grow by less than 64 KiB, far below one elf_mox_symbol per claimed
  // entry.
  EXPECT_LT(r.handle->allocated_bytes - pool_before, 64u * 1024) << "records of a whole table: "
                                                                  << std::uint64_t{claimed} * sizeof(elf_mox_symbol);
}

// A shared object without section headers: its dynamic segment names the hash table, the
// symbols and their strings.
std::vector<std::uint8_t> dynamic_only(bool zot_hash, bool with_hash = true) {
  // Each blob becomes a section only to place its bytes; the result has no section headers, and
  // its two program headers are filled in by hand below.
  auto layout = [](const std::vector<std::vector<std::uint8_t>>& blobs) {
    elf32_builder b = elf32_builder{}.little().machine(EM_AVR).type(ET_DYN).no_section_headers();
    b.segment({}).segment({});
    for (const auto& blob : blobs) b.section(".x", SHT_PROGBITS, 0, 0).contents(blob);
    return b;
  };
  // Sizes fix the layout, so a first pass with empty contents gives the addresses.
  std::vector<std::vector<std::uint8_t>> blobs = {std::vector<std::uint8_t>(48),
                                                  std::vector<std::uint8_t>(zot_hash ? 28 : 20),
                                                  std::vector<std::uint8_t>(32),
                                                  {0, 'f', 'o', 'o', 0}};
  const elf32_builder first = layout(blobs);
  const std::uint32_t dynamic = first.offset_of(1), hash = first.offset_of(2), symtab = first.offset_of(3),
                      strtab = first.offset_of(4);
  // Writes 32-bit words in the builder's byte order. Sizes stay fixed, so the offsets from the
  // first pass still hold in the second.
  auto words = [&first](std::vector<std::uint8_t>& blob, const std::vector<std::uint32_t>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) first.put32(blob.data() + i * 4, values[i]);
  };
  // Six tag and value pairs: a hash tag (or a tag other than either hash tag when with_hash is
  // false) pointing at the hash blob, DT_STRTAB, DT_SYMTAB, DT_STRSZ of 5, DT_SYMENT of 16, and a
  // closing DT_NULL.
  words(blobs[0],
        {with_hash ? (zot_hash ? DT_ZOT_HASH : 4U) : 0x70000000U, hash, 5, strtab, 6, symtab, 10, 5, 11, 16, 0, 0});
  if (zot_hash)
    words(blobs[1], {1, 1, 1, 0, 0, 1, 0x1234567});  // one bucket whose chain ends at symbol 1
  else
    words(blobs[1], {1, 2, 1, 0, 0});
  // The second entry has st_name 1 (the "foo" after the leading zero byte of the string blob) and
  // st_value 0x10. Its last word carries st_info 0x12 in the low byte and st_shndx 1 in the upper
  // half.
  words(blobs[2], {0, 0, 0, 0, 1, 0x10, 0, 0x12 | 1U << 16});
  elf32_builder final_layout = layout(blobs);
  auto bytes = final_layout.build();
  const auto size = static_cast<std::uint32_t>(bytes.size());
  // Program headers start after the 52-byte ELF32 header and take 32 bytes each. The first becomes
  // a load segment as large as the whole file with alignment 4; the second, at 84, becomes the
  // dynamic segment, with its offset and address set to the dynamic blob and its file and memory
  // sizes set to 48.
  final_layout.patch32(bytes, 52, PT_LOAD);
  final_layout.patch32(bytes, 52 + 16, size);
  final_layout.patch32(bytes, 52 + 20, size);
  final_layout.patch32(bytes, 52 + 28, 4);
  final_layout.patch32(bytes, 84, PT_DYNAMIC);
  final_layout.patch32(bytes, 84 + 4, dynamic);
  final_layout.patch32(bytes, 84 + 8, dynamic);
  final_layout.patch32(bytes, 84 + 16, 48);
  final_layout.patch32(bytes, 84 + 20, 48);
  return bytes;
}

// Both hash layouts must yield the same single symbol, with the flags that st_info 0x12 gives plus
// MOX_SYM_DYNAMIC.
TEST(ElfSymbols, DynamicSymbolsAreRebuiltFromTheDynamicSegment) {
  for (const bool zot_hash : {false, true}) {
    SCOPED_TRACE(zot_hash ? "ZOT hash" : "ELF hash");
    const auto r = recognise_object(dynamic_only(zot_hash));
    ASSERT_TRUE(r.recognised) << r.messages;
    const symbol_read s = read_symbols(r.handle.get(), true);
    ASSERT_EQ(s.count, 1);
    EXPECT_STREQ(s.table[0]->name, "foo");
    EXPECT_STREQ(s.table[0]->section->name, ".text");
    EXPECT_EQ(s.table[0]->flags, MOX_SYM_GLOBAL | MOX_SYM_FUNCTION | MOX_SYM_DYNAMIC);
    EXPECT_EQ(r.handle->dynamic_symbol_count, 1U);
  }
}

// When the dynamic segment has no hash tag, recognition of the whole object fails.
TEST(ElfSymbols, DynamicSegmentWithoutAHashTableIsNotRecognised) {
  const auto r = recognise_object(dynamic_only(false, false));
  EXPECT_FALSE(r.recognised);
}

}  // namespace
}  // namespace libmox
