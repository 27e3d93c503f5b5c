// Tests of compressed debugging sections.
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "lib/core/bytes.h"
#include "lib/core/helpers.h"
#include "lib/elf/elf.h"
#include "lib/elf/elf_internal.h"
#include "lib/elf/elf_test_util.h"

namespace libmox {
namespace {

using testing::count_of;
using testing::elf32_builder;
using testing::recognise_object;

// Repeatable bytes, i * 7 + i / 16 truncated to 8 bits: 0, 7, 14, and so on, then 113 at i = 16.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 16);
  return bytes;
}

// One zlib stream at best compression. The buffer starts at compressBound, the worst case, and is
// cut to the produced size. A failing compress2 fails the calling test through EXPECT.
std::vector<std::uint8_t> deflated(const std::vector<std::uint8_t>& plain) {
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  std::vector<std::uint8_t> out(size);
  EXPECT_EQ(compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), Z_BEST_COMPRESSION), Z_OK);
  out.resize(size);
  return out;
}

// "ZLIB", the size as 8 big-endian bytes, then the zlib streams.
std::vector<std::uint8_t> zot_style(std::uint64_t size, const std::vector<std::uint8_t>& streams) {
  std::vector<std::uint8_t> out(12);
  std::memcpy(out.data(), "ZLIB", 4);
  put_b64(size, out.data() + 4);
  out.insert(out.end(), streams.begin(), streams.end());
  return out;
}

// The ELF compression header in the builder's byte order: type (1 zlib, 2 zstd), uncompressed size
// and alignment, then the stream.
std::vector<std::uint8_t> elf_style(const elf32_builder& b, std::uint32_t type, std::uint32_t size,
                                    std::uint32_t alignment, const std::vector<std::uint8_t>& stream) {
  std::vector<std::uint8_t> out(12);
  b.put32(out.data(), type);
  b.put32(out.data() + 4, size);
  b.put32(out.data() + 8, alignment);
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

// A little-endian AVR object with .text and one debugging section holding the given flags and raw
// contents.
elf32_builder with_debug(const char* name, std::uint32_t flags, const std::vector<std::uint8_t>& contents) {
  elf32_builder b = elf32_builder{}.little().machine(EM_AVR);
  b.section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4);
  return b.section(name, SHT_PROGBITS, flags, 0).contents(contents);
}

// Without MOX_DECOMPRESS the old-form section reports its stored length. With it, the section
// reports the declared 0x100, align_log2 0 and the stored length in packed_size. The name stays
// ".zdebug_info" because the handle isn't a linker input.
TEST(ElfCompress, StoredSizeUnlessDecompressing) {
  const auto plain = pattern(0x100);
  const auto packed = zot_style(0x100, deflated(plain));
  for (const bool decompress : {false, true}) {
    SCOPED_TRACE(decompress ? "decompressing" : "as stored");
    const auto r = recognise_object(with_debug(".zdebug_info", 0, packed).build(), decompress ? MOX_DECOMPRESS : 0);
    ASSERT_TRUE(r.recognised) << r.messages;
    mox_section* section = mox_section_by_name(r.handle.get(), ".zdebug_info");
    EXPECT_EQ(section->size, decompress ? 0x100U : packed.size());
    if (!decompress) continue;
    EXPECT_EQ(section->align_log2, 0U);
    EXPECT_EQ(section->packed_size, packed.size());
    std::uint8_t* contents = nullptr;
    ASSERT_TRUE(mox_section_read_full(r.handle.get(), section, &contents));
    EXPECT_EQ(std::memcmp(contents, plain.data(), plain.size()), 0);
    mox_heap_free(contents);
  }
}

// MOX_DECOMPRESS set only after recognition still gives the decompressed contents.
TEST(ElfCompress, DecompressingAskedForLate) {
  const auto plain = pattern(0x100);
  const elf32_builder b = elf32_builder{}.little();
  const struct {
    const char* name;
    std::uint32_t flags;
    std::vector<std::uint8_t> contents;
  } cases[] = {
      {".zdebug_info", 0, zot_style(0x100, deflated(plain))},
      {".debug_info", SHF_COMPRESSED, elf_style(b, 1, 0x100, 1, deflated(plain))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = recognise_object(with_debug(c.name, c.flags, c.contents).build());
    ASSERT_TRUE(r.recognised) << r.messages;
    mox_section* section = mox_section_by_name(r.handle.get(), c.name);
    ASSERT_NE(section, nullptr);
    // Until the flag is set the size is the stored one; the read below switches it to the
    // decompressed size.
    EXPECT_EQ(section->size, c.contents.size());
    r.handle->flags |= MOX_DECOMPRESS;
    std::uint8_t* contents = nullptr;
    ASSERT_TRUE(mox_malloc_and_get_section(r.handle.get(), section, &contents));
    EXPECT_EQ(section->size, plain.size());
    EXPECT_EQ(std::memcmp(contents, plain.data(), plain.size()), 0);
    mox_heap_free(contents);
  }
  // Sections that are not compressed read as they are.
  const auto r = recognise_object(with_debug(".debug_str", 0, plain).build());
  ASSERT_TRUE(r.recognised);
  r.handle->flags |= MOX_DECOMPRESS;
  mox_section* section = mox_section_by_name(r.handle.get(), ".debug_str");
  std::uint8_t* contents = nullptr;
  ASSERT_TRUE(mox_malloc_and_get_section(r.handle.get(), section, &contents));
  EXPECT_EQ(std::memcmp(contents, plain.data(), plain.size()), 0);
  mox_heap_free(contents);
}

// Two zlib streams, of 0x30 and 0x50 bytes, follow one header declaring 0x80; the read must
// inflate both in turn.
TEST(ElfCompress, SeveralStreamsFillTheOutputTogether) {
  const auto plain = pattern(0x80);
  auto streams = deflated(std::vector<std::uint8_t>(plain.begin(), plain.begin() + 0x30));
  const auto second = deflated(std::vector<std::uint8_t>(plain.begin() + 0x30, plain.end()));
  streams.insert(streams.end(), second.begin(), second.end());
  const auto r = recognise_object(with_debug(".zdebug_line", 0, zot_style(0x80, streams)).build(), MOX_DECOMPRESS);
  ASSERT_TRUE(r.recognised) << r.messages;
  mox_section* section = mox_section_by_name(r.handle.get(), ".zdebug_line");
  std::uint8_t* contents = nullptr;
  ASSERT_TRUE(mox_malloc_and_get_section(r.handle.get(), section, &contents));
  EXPECT_EQ(std::memcmp(contents, plain.data(), plain.size()), 0);
  mox_heap_free(contents);
}

// The header claims 0x120 but the stream yields 0x100, so the read fails with MOX_ERR_BAD_VALUE
// and hands back no buffer.
TEST(ElfCompress, DamagedStreamFailsTheRead) {
  const auto plain = pattern(0x100);
  auto packed = zot_style(0x120, deflated(plain));  // claims more than the stream holds
  const auto r = recognise_object(with_debug(".zdebug_info", 0, packed).build(), MOX_DECOMPRESS);
  ASSERT_TRUE(r.recognised);
  std::uint8_t* contents = nullptr;
  mox_set_error(MOX_ERR_NONE);
  EXPECT_FALSE(mox_section_read_full(r.handle.get(), mox_section_by_name(r.handle.get(), ".zdebug_info"), &contents));
  EXPECT_EQ(mox_get_error(), MOX_ERR_BAD_VALUE);
  EXPECT_EQ(contents, nullptr);
}

// All three sections count as compressed when stored. The zlib case decompresses to 0x40 with
// alignment 8, log2 3. Zstd is recognised but can't be decompressed. Alignment 3, not a power of
// two, gives header_size -1 and fails the decompressing open.
TEST(ElfCompress, ElfCompressionHeaders) {
  const elf32_builder b = elf32_builder{}.little();
  const auto plain = pattern(0x40);
  const auto stream = deflated(plain);
  struct header_case {
    const char* name;
    std::vector<std::uint8_t> contents;
    bool recognised_decompressing;
    const char* message;
    std::uint64_t decompressed_size;
    std::uint32_t align_log2;
    int header_size;
  };
  const header_case cases[] = {
      {"zlib", elf_style(b, 1, 0x40, 8, stream), true, nullptr, 0x40, 3, 12},
      {"zstd", elf_style(b, 2, 0x40, 1, stream), false,
       "t.o: section .debug_info is compressed with zstd, but MOX is not built with zstd support\n", 0, 0, 12},
      {"alignment 3", elf_style(b, 1, 0x40, 3, stream), false, "t.o: unable to decompress section .debug_info\n", 0, 0,
       -1},
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stored = recognise_object(with_debug(".debug_info", SHF_COMPRESSED, c.contents).build());
    ASSERT_TRUE(stored.recognised);
    mox_section* section = mox_section_by_name(stored.handle.get(), ".debug_info");
    EXPECT_EQ(section->size, c.contents.size());
    int header_size = 0;
    std::uint64_t size = 0;
    unsigned align = 0;
    mox_compression_kind kind = MOX_COMPRESS_KIND_ZOT;
    // Even a malformed ELF header reports the section as compressed; header_size tells the cases
    // apart.
    EXPECT_TRUE(mox_is_section_compressed_info(stored.handle.get(), section, header_size, size, align, kind));
    EXPECT_EQ(header_size, c.header_size);

    const auto r = recognise_object(with_debug(".debug_info", SHF_COMPRESSED, c.contents).build(), MOX_DECOMPRESS);
    EXPECT_EQ(r.recognised, c.recognised_decompressing);
    if (c.message != nullptr) EXPECT_EQ(count_of(r.messages, c.message), 1U) << r.messages;
    if (!r.recognised) continue;
    section = mox_section_by_name(r.handle.get(), ".debug_info");
    EXPECT_EQ(section->size, c.decompressed_size);
    EXPECT_EQ(section->align_log2, c.align_log2);
  }
}

// In .debug_str a printable fifth byte means text and a zero there marks a header. Other sections
// need only "ZLIB", and "ZLIX" never matches.
TEST(ElfCompress, StringTableStartingWithTheMagicIsNotCompressed) {
  struct magic_case {
    const char* name;
    const char* text;
    bool compressed;
  };
  const magic_case cases[] = {
      {".debug_str", "ZLIBabcdefgh", false},
      {".debug_str", "ZLIB\x00\x00\x00\x00\x00\x00\x00\x10", true},
      {".debug_info", "ZLIBabcdefgh", true},
      {".debug_info", "ZLIX\x00\x00\x00\x00\x00\x00\x00\x10", false},
  };
  for (const magic_case& c : cases) {
    SCOPED_TRACE(c.text);
    // The 12 bytes are exactly the area the header check reads. header_size stays 0 because these
    // sections lack SHF_COMPRESSED.
    const std::vector<std::uint8_t> contents(c.text, c.text + 12);
    const auto r = recognise_object(with_debug(c.name, 0, contents).build());
    ASSERT_TRUE(r.recognised);
    int header_size = 0;
    std::uint64_t size = 0;
    unsigned align = 0;
    mox_compression_kind kind = MOX_COMPRESS_KIND_ZLIB;
    EXPECT_EQ(mox_is_section_compressed_info(r.handle.get(), mox_section_by_name(r.handle.get(), c.name), header_size,
                                             size, align, kind),
              c.compressed);
    EXPECT_EQ(header_size, 0);
  }
}

// A declared size of 0x10000000 passes recognition, yet the whole read refuses it with a "too
// large" message and MOX_ERR_BAD_VALUE.
TEST(ElfCompress, ImplausibleUncompressedSizeFailsTheRead) {
  const auto packed = zot_style(0x10000000, deflated(pattern(0x40)));
  const auto r = recognise_object(with_debug(".zdebug_info", 0, packed).build(), MOX_DECOMPRESS);
  ASSERT_TRUE(r.recognised) << r.messages;
  std::uint8_t* contents = nullptr;
  testing::captured_messages captured;
  EXPECT_FALSE(mox_section_read_full(r.handle.get(), mox_section_by_name(r.handle.get(), ".zdebug_info"), &contents));
  const std::string messages = captured.take();
  EXPECT_EQ(count_of(messages, "error: t.o(.zdebug_info) is too large (0x10000000 bytes)\n"), 1U) << messages;
  EXPECT_EQ(mox_get_error(), MOX_ERR_BAD_VALUE);
}

// 0x400 equal bytes shrink, so recognition with MOX_COMPRESS alone replaces the contents with the
// old "ZLIB" form, which records the plain size.
TEST(ElfCompress, CompressingForOutputShrinksLargeSections) {
  const auto plain = std::vector<std::uint8_t>(0x400, 'a');
  const auto r = recognise_object(with_debug(".debug_info", 0, plain).build(), MOX_COMPRESS);
  ASSERT_TRUE(r.recognised) << r.messages;
  mox_section* section = mox_section_by_name(r.handle.get(), ".debug_info");
  EXPECT_EQ(section->compression_state, MOX_COMPRESSION_FOR_OUTPUT);
  ASSERT_LT(section->size, plain.size());
  EXPECT_EQ(std::memcmp(section->contents, "ZLIB", 4), 0);
  EXPECT_EQ(get_b64(section->contents + 4), plain.size());
}

// Recognises a named fixture with the given handle flags.
testing::recognition open_fixture(const char* name, mox_flagword flags) {
  return testing::recognise_named(name, testing::fixture_bytes(name), flags);
}

// The whole contents of a section as read, decompressed if the handle asks for it. The result is
// empty when the section is missing or the read fails.
std::vector<std::uint8_t> contents_of(mox* handle, const char* section_name) {
  mox_section* section = mox_section_by_name(handle, section_name);
  EXPECT_NE(section, nullptr) << section_name;
  if (section == nullptr) return {};
  std::uint8_t* buffer = nullptr;
  EXPECT_TRUE(mox_malloc_and_get_section(handle, section, &buffer)) << section_name;
  std::vector<std::uint8_t> bytes(buffer, buffer + (buffer != nullptr ? section->size : 0));
  mox_heap_free(buffer);
  return bytes;
}

// Debugging sections that both compiler fixtures are expected to hold.
constexpr const char* fixture_debug_sections[] = {".debug_loclists",    ".debug_abbrev",  ".debug_info",
                                                  ".debug_str_offsets", ".debug_str",     ".debug_addr",
                                                  ".debug_line",        ".debug_line_str"};

// The compiler compressed two sections, the copier all of them; presented decompressed, both
// files must hold the same debugging information.
TEST(ElfCompressFixtures, CompilerAndCopierAgreeOnceDecompressed) {
  const auto compiler = open_fixture("avr-gz.o", MOX_DECOMPRESS);
  const auto copier = open_fixture("avr-objcopy-gz.o", MOX_DECOMPRESS);
  ASSERT_TRUE(compiler.recognised && copier.recognised) << compiler.messages << copier.messages;
  for (const char* name : fixture_debug_sections) {
    const auto a = contents_of(compiler.handle.get(), name);
    EXPECT_FALSE(a.empty()) << name;
    EXPECT_EQ(a, contents_of(copier.handle.get(), name)) << name;
  }
}

// The stored header is little-endian. Decompressing adopts its size and the log2 of its alignment,
// and marks the section as zlib input.
TEST(ElfCompressFixtures, DecompressedSizeIsTheHeadersSize) {
  const auto stored = open_fixture("avr-gz.o", 0);
  const auto decompressed = open_fixture("avr-gz.o", MOX_DECOMPRESS);
  ASSERT_TRUE(stored.recognised && decompressed.recognised);
  mox_section* packed = mox_section_by_name(stored.handle.get(), ".debug_info");
  std::array<std::uint8_t, 12> header{};
  ASSERT_TRUE(mox_section_read(stored.handle.get(), packed, header.data(), 0, header.size()));
  EXPECT_EQ(get_l32(header.data()), 1U);  // zlib
  const mox_section* plain = mox_section_by_name(decompressed.handle.get(), ".debug_info");
  EXPECT_EQ(plain->size, get_l32(header.data() + 4));
  EXPECT_EQ(plain->align_log2, static_cast<unsigned>(std::countr_zero(get_l32(header.data() + 8))));
  EXPECT_EQ(plain->compression_state, MOX_COMPRESSION_ZLIB_INPUT);
  // A DWARF unit starts with its own length, which covers the rest of this one-unit section.
  const auto unit = contents_of(decompressed.handle.get(), ".debug_info");
  ASSERT_GE(unit.size(), 4U);
  // The length field doesn't count its own 4 bytes, hence the + 4.
  EXPECT_EQ(get_l32(unit.data()) + 4, unit.size());
  EXPECT_LT(packed->size, plain->size);
}

// expected is 0 to 63 four times, 256 = 0x100 bytes, stored as 0x57 compressed bytes.
TEST(ElfCompressFixtures, HandMadeOldStyleSection) {
  std::vector<std::uint8_t> expected;
  for (int repeat = 0; repeat < 4; ++repeat)
    for (int i = 0; i < 64; ++i) expected.push_back(static_cast<std::uint8_t>(i));
  const auto stored = open_fixture("zdebug.o", 0);
  const auto r = open_fixture("zdebug.o", MOX_DECOMPRESS);
  ASSERT_TRUE(stored.recognised && r.recognised) << r.messages;
  EXPECT_EQ(mox_section_by_name(stored.handle.get(), ".zdebug_info")->size, 0x57U);
  const mox_section* info = mox_section_by_name(r.handle.get(), ".zdebug_info");
  EXPECT_EQ(info->size, 0x100U);
  EXPECT_EQ(info->align_log2, 0U);
  // The old form gives alignment 1, log2 0, and the read yields the repeated sequence.
  EXPECT_EQ(contents_of(r.handle.get(), ".zdebug_info"), expected);
  // A string table that only begins with the letters stays as it is.
  const mox_section* strings = mox_section_by_name(r.handle.get(), ".debug_str");
  // .debug_str is 14 bytes and keeps compression state none.
  EXPECT_EQ(strings->size, 14U);
  EXPECT_EQ(strings->compression_state, MOX_COMPRESSION_NONE);
}

// The fixture declares 0xfffffff0 bytes. Recognition succeeds and reports that size, but the whole
// read refuses it.
TEST(ElfCompressFixtures, BombIsRefusedBeforeAllocating) {
  const auto r = open_fixture("zdebug-bomb.o", MOX_DECOMPRESS);
  ASSERT_TRUE(r.recognised) << r.messages;
  mox_section* info = mox_section_by_name(r.handle.get(), ".zdebug_info");
  EXPECT_EQ(info->size, 0xfffffff0U);
  std::uint8_t* contents = nullptr;
  testing::captured_messages captured;
  EXPECT_FALSE(mox_malloc_and_get_section(r.handle.get(), info, &contents));
  const std::string messages = captured.take();
  EXPECT_EQ(contents, nullptr);
  // A failed allocation would say "memory exhausted"; the size check comes first.
  EXPECT_EQ(mox_get_error(), MOX_ERR_BAD_VALUE);
  EXPECT_EQ(count_of(messages, "error: zdebug-bomb.o(.zdebug_info) is too large (0xfffffff0 bytes)\n"), 1U) << messages;
}

// A zstd section opens fine read as stored; with MOX_DECOMPRESS the open fails with one
// diagnostic.
TEST(ElfCompressFixtures, ZstdSectionOnlyMattersWhenDecompressing) {
  const auto stored = open_fixture("elf-zstd.o", 0);
  ASSERT_TRUE(stored.recognised) << stored.messages;
  EXPECT_EQ(mox_section_by_name(stored.handle.get(), ".debug_info")->size, 0x20U);
  const auto r = open_fixture("elf-zstd.o", MOX_DECOMPRESS);
  EXPECT_FALSE(r.recognised);
  EXPECT_EQ(
      count_of(r.messages,
               "elf-zstd.o: section .debug_info is compressed with zstd, but MOX is not built with zstd support\n"),
      1U)
      << r.messages;
}

// Size 0x400 and align_log2 3 are set by hand. The ELF form writes little-endian type, size 00 04
// 00 00 and alignment 8, then sets SHF_COMPRESSED and alignment 4 (log2 2). The old form writes
// "ZLIB" and a big-endian size, and drops SHF_COMPRESSED.
TEST(ElfCompress, UpdateCompressionHeader) {
  struct test_case {
    const char* name;
    mox_flagword flags;
    std::vector<std::uint8_t> header;
    bool shf_compressed;
    unsigned align_log2;
  };
  const test_case cases[] = {
      {"ELF header, zlib", MOX_COMPRESS | MOX_COMPRESS_ELF_FORMAT, {1, 0, 0, 0, 0, 4, 0, 0, 8, 0, 0, 0}, true, 2},
      {"ELF header, zstd",
       MOX_COMPRESS | MOX_COMPRESS_ELF_FORMAT | MOX_COMPRESS_ZSTD,
       {2, 0, 0, 0, 0, 4, 0, 0, 8, 0, 0, 0},
       true,
       2},
      {"old style", MOX_COMPRESS, {'Z', 'L', 'I', 'B', 0, 0, 0, 0, 0, 0, 4, 0}, false, 0},
  };
  for (const test_case& c : cases) {
    const auto r = recognise_object(with_debug(".debug_info", SHF_COMPRESSED, pattern(16)).build());
    ASSERT_TRUE(r.recognised) << c.name;
    mox_section* section = mox_section_by_name(r.handle.get(), ".debug_info");
    section->size = 0x400;
    section->align_log2 = 3;
    r.handle->flags |= c.flags;
    std::array<std::uint8_t, 12> header{};
    mox_update_compression_header(r.handle.get(), section, header.data());
    EXPECT_EQ(std::vector<std::uint8_t>(header.begin(), header.end()), c.header) << c.name;
    const elf_section_header& own = *elf_section_data(section)->this_hdr;
    EXPECT_EQ((own.sh_flags & SHF_COMPRESSED) != 0, c.shf_compressed) << c.name;
    EXPECT_EQ(section->align_log2, c.align_log2) << c.name;
    if (c.shf_compressed) EXPECT_EQ(own.sh_addralign, 4U) << c.name;
  }
}

// Without MOX_COMPRESS the update stops with an internal error naming the function.
TEST(ElfCompressDeathTest, UpdateCompressionHeaderNeedsTheCompressFlag) {
  const auto r = recognise_object(with_debug(".debug_info", 0, pattern(16)).build());
  ASSERT_TRUE(r.recognised);
  mox_section* section = mox_section_by_name(r.handle.get(), ".debug_info");
  std::array<std::uint8_t, 12> header{};
  EXPECT_DEATH(mox_update_compression_header(r.handle.get(), section, header.data()), "mox_update_compression_header");
}

// The ELF form stores type 1 and the plain size, and a plain zlib stream follows the 12-byte
// header; size - 12 is the stream's length.
TEST(ElfCompress, ElfFormatCompressionRoundTrip) {
  const auto plain = std::vector<std::uint8_t>(0x400, 'q');
  const auto r = recognise_object(with_debug(".debug_info", 0, plain).build(), MOX_COMPRESS | MOX_COMPRESS_ELF_FORMAT);
  ASSERT_TRUE(r.recognised) << r.messages;
  mox_section* section = mox_section_by_name(r.handle.get(), ".debug_info");
  ASSERT_EQ(section->compression_state, MOX_COMPRESSION_FOR_OUTPUT);
  EXPECT_EQ(get_l32(section->contents), 1U);
  EXPECT_EQ(get_l32(section->contents + 4), plain.size());
  std::vector<std::uint8_t> inflated(plain.size());
  uLongf size = static_cast<uLongf>(inflated.size());
  ASSERT_EQ(uncompress(inflated.data(), &size, section->contents + 12, static_cast<uLong>(section->size - 12)), Z_OK);
  EXPECT_EQ(inflated, plain);
}

// zstd in the ELF format is refused by mox_compress_section_contents. Compressing during
// recognition therefore fails with one diagnostic, and the open fails.
TEST(ElfCompress, NoZstdCompressor) {
  const auto plain = std::vector<std::uint8_t>(0x400, 'q');
  const auto r = recognise_object(with_debug(".debug_info", 0, plain).build(),
                                  MOX_COMPRESS | MOX_COMPRESS_ELF_FORMAT | MOX_COMPRESS_ZSTD);
  EXPECT_FALSE(r.recognised);
  EXPECT_EQ(count_of(r.messages, "t.o: unable to compress section .debug_info\n"), 1U) << r.messages;
}

// The handle is opened by hand so linker_input can be set before recognition. Only a linker input
// that decompresses sees ".zdebug_info" renamed to ".debug_info".
TEST(ElfCompress, LinkerInputSeesPlainDebugNames) {
  const auto packed = zot_style(0x100, deflated(pattern(0x100)));
  struct test_case {
    const char* name;
    bool linker_input;
    mox_flagword flags;
    const char* expected;
  };
  const test_case cases[] = {
      {".zdebug_info", true, MOX_DECOMPRESS, ".debug_info"},
      {".zdebug_info", false, MOX_DECOMPRESS, ".zdebug_info"},
      {".zdebug_info", true, 0, ".zdebug_info"},
  };
  for (const test_case& c : cases) {
    const auto image = with_debug(c.name, 0, packed).build();
    testing::recognition r;
    r.handle.reset(mox_open_memory("t.o", nullptr, image.data(), image.size()));
    ASSERT_NE(r.handle, nullptr);
    r.handle->flags |= c.flags;
    r.handle->linker_input = c.linker_input ? 1 : 0;
    ASSERT_TRUE(mox_recognise(r.handle.get(), MOX_FORMAT_OBJECT)) << c.name;
    // Renaming leaves the section order unchanged: .text first, then the debugging section under
    // its expected name.
    EXPECT_EQ(testing::section_names(r.handle.get()), (std::vector<std::string>{".text", c.expected}));
    EXPECT_NE(mox_section_by_name(r.handle.get(), c.expected), nullptr) << c.expected;
  }
}

// Names match case-insensitively. "zlib" and "zlib-gabi" share 4, and unknown or empty names give
// 16. The reverse gives the first name for a value, and null for 6 or 16.
TEST(ElfCompress, OptionNames) {
  struct test_case {
    const char* name;
    unsigned value;
  };
  const test_case cases[] = {{"none", 0}, {"zlib", 4},  {"ZLIB-ZOT", 2}, {"zlib-gabi", 4},
                             {"Zstd", 8}, {"gzip", 16}, {"", 16}};
  for (const test_case& c : cases) EXPECT_EQ(mox_compression_option_from_name(c.name), c.value) << c.name;
  const test_case reverse[] = {{"none", 0}, {"zlib-zot", 2}, {"zlib", 4}, {"zstd", 8}};
  for (const test_case& c : reverse) EXPECT_STREQ(mox_compression_option_name(c.value), c.name) << c.value;
  EXPECT_EQ(mox_compression_option_name(6), nullptr);
  EXPECT_EQ(mox_compression_option_name(16), nullptr);
}

// Each case uses a bare section with only its name and compression state set, and a fresh output
// handle. A ".debug_" name compressed for output gains a 'z' only when the output has neither
// MOX_DECOMPRESS nor the ELF-format flag. With either flag a ".zdebug_" name loses its 'z'.
// ".debugging" lacks the underscore and stays.
TEST(ElfCompress, DebugSectionNamesOnOutput) {
  struct test_case {
    const char* input;
    bool compressed_for_output;
    mox_flagword output_flags;
    const char* expected;
  };
  const test_case cases[] = {
      {".debug_info", true, 0, ".zdebug_info"},
      {".debug_info", false, 0, ".debug_info"},
      {".zdebug_line", false, MOX_DECOMPRESS, ".debug_line"},
      {".zdebug_line", true, MOX_COMPRESS_ELF_FORMAT, ".debug_line"},
      {".zdebug_line", false, 0, ".zdebug_line"},
      {".debug_info", true, MOX_COMPRESS_ELF_FORMAT, ".debug_info"},
      {".debugging", true, 0, ".debugging"},
  };
  // This recognised object only shows that recognition works; the cases use their own bare
  // sections.
  const auto r = recognise_object(with_debug(".debug_x", 0, pattern(4)).build());
  ASSERT_TRUE(r.recognised);
  for (const test_case& c : cases) {
    const testing::handle_ptr output = testing::named_handle("out.o");
    output->flags = c.output_flags;
    mox_section section{};
    section.name = c.input;
    section.compression_state = c.compressed_for_output ? MOX_COMPRESSION_FOR_OUTPUT : MOX_COMPRESSION_NONE;
    EXPECT_STREQ(elf_debug_section_output_name(output.get(), &section), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace libmox
