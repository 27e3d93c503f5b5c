// Tests of compressed debugging sections.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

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

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 16);
  return bytes;
}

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

std::vector<std::uint8_t> elf_style(const elf32_builder& b, std::uint32_t type, std::uint32_t size,
                                    std::uint32_t alignment, const std::vector<std::uint8_t>& stream) {
  std::vector<std::uint8_t> out(12);
  b.put32(out.data(), type);
  b.put32(out.data() + 4, size);
  b.put32(out.data() + 8, alignment);
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

elf32_builder with_debug(const char* name, std::uint32_t flags, const std::vector<std::uint8_t>& contents) {
  elf32_builder b = elf32_builder{}.little().machine(EM_AVR);
  b.section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4);
  return b.section(name, SHT_PROGBITS, flags, 0).contents(contents);
}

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

TEST(ElfCompress, ImplausibleUncompressedSizeFailsTheRead) {
  const auto packed = zot_style(0x10000000, deflated(pattern(0x40)));
  const auto r = recognise_object(with_debug(".zdebug_info", 0, packed).build(), MOX_DECOMPRESS);
  ASSERT_TRUE(r.recognised) << r.messages;
  std::uint8_t* contents = nullptr;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(mox_section_read_full(r.handle.get(), mox_section_by_name(r.handle.get(), ".zdebug_info"), &contents));
  const std::string messages = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(messages, "error: t.o(.zdebug_info) is too large (0x10000000 bytes)\n"), 1U) << messages;
  EXPECT_EQ(mox_get_error(), MOX_ERR_BAD_VALUE);
}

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

}  // namespace
}  // namespace libmox
