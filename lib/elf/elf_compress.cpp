// Compressed ELF debugging sections: the ELF compression header and the old ".zdebug" form, presenting
// sections decompressed, and compressing them for output.
#include <strings.h>

#include <array>
#include <bit>
#include <cctype>
#include <cstring>
#include <string_view>

#include "lib/core/bytes.h"
#include "lib/core/compress.h"
#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "lib/elf/elf_internal.h"

namespace libmox {
namespace {

// elf_compression_header_size returns either this or 0. The fields read from the header are
// 32-bit, at offsets 0, 4 and 8.
constexpr std::uint64_t header_bytes = MOX_COMPRESSION_HEADER_BYTES;

// Sets the library error and returns false, so each failing path is one return statement.
[[nodiscard]] bool fail(mox_error code) {
  mox_set_error(code);
  return false;
}

// Twelve bytes cover both header forms: the ELF one, and "ZLIB" followed by an 8-byte big-endian
// size.
[[nodiscard]] bool read_header(mox* handle, mox_section* section, std::array<std::uint8_t, 12>& raw) {
  return mox_section_read(handle, section, raw.data(), 0, raw.size());
}

[[nodiscard]] bool starts_with_zlib(const std::array<std::uint8_t, 12>& raw) {
  return std::memcmp(raw.data(), "ZLIB", 4) == 0;
}

// Reads the section whole and hands it to the compressor.
[[nodiscard]] bool compress_for_output(mox* handle, mox_section* section) {
  std::uint8_t* plain = nullptr;
  if (!mox_section_read_full(handle, section, &plain)) return false;
  const bool compressed = mox_compress_section_contents(handle, section, plain);
  // plain is freed whether or not compression succeeded; on success the section has taken a
  // separate buffer as its contents.
  mox_heap_free(plain);
  return compressed;
}

struct compression_name {
  const char* name;
  unsigned value;
};
// The name lookup ignores case. The reverse lookup takes the first entry with a value, so the
// order of entries matters.
constexpr std::array<compression_name, 5> compression_names = {{
    {"none", MOX_COMPRESSION_OPTION_NONE},
    {"zlib", MOX_COMPRESSION_OPTION_ZLIB_GABI},
    {"zlib-zot", MOX_COMPRESSION_OPTION_ZLIB_ZOT},
    {"zlib-gabi", MOX_COMPRESSION_OPTION_ZLIB_GABI},
    {"zstd", MOX_COMPRESSION_OPTION_ZSTD},
}};
static_assert(compression_names.size() == 5);

// ".zdebug_x" to ".debug_x", in the handle's pool.
[[nodiscard]] const char* drop_second_character(mox* handle, const char* name) {
  const std::size_t length = std::strlen(name);
  // The new name is one character shorter, so length bytes hold it plus the NUL: ".zdebug_info"
  // (12) gives ".debug_info" (11) and its terminator. Callers pass only ".zdebug_" names, so
  // length is at least 2.
  auto* renamed = static_cast<char*>(mox_alloc(handle, length));
  if (renamed == nullptr) return nullptr;
  renamed[0] = name[0];
  std::memcpy(renamed + 1, name + 2, length - 1);
  return renamed;
}

// Without the ELF-format flag the old "ZLIB" form is wanted; with it, the zstd flag chooses
// between zstd and zlib.
[[nodiscard]] mox_compression_kind wanted_kind(const mox* handle) {
  if ((handle->flags & MOX_COMPRESS_ELF_FORMAT) == 0) return MOX_COMPRESS_KIND_ZOT;
  return (handle->flags & MOX_COMPRESS_ZSTD) != 0 ? MOX_COMPRESS_KIND_ZSTD : MOX_COMPRESS_KIND_ZLIB;
}

}  // namespace

// For a null section the answer follows the handle's output flag. For a real section only its own
// SHF_COMPRESSED flag counts. Handles that aren't ELF never have a header.
unsigned elf_compression_header_size(const mox* handle, const mox_section* section) {
  if (handle->target->flavour != MOX_FLAVOUR_ELF) return 0;
  if (section == nullptr) return (handle->flags & MOX_COMPRESS_ELF_FORMAT) != 0 ? header_bytes : 0;
  const elf_section_info* info = elf_section_data(section);
  return info != nullptr && (info->this_hdr->sh_flags & SHF_COMPRESSED) != 0 ? header_bytes : 0;
}

// Fails unless the section carries the ELF header. Type 1 is zlib and 2 zstd. The alignment must
// be 0 or a power of two: 8 passes, 3 is refused. Fields are read in the target's header byte
// order.
bool elf_check_compression_header(const mox* handle, std::span<const std::uint8_t, 12> raw, const mox_section* section,
                                  mox_compression_kind& kind, std::uint64_t& uncompressed_size, unsigned& align_power) {
  if (elf_compression_header_size(handle, section) != header_bytes) return false;
  const mox_target& target = *handle->target;
  const std::uint64_t type = target.header_get32(raw.data());
  const std::uint64_t alignment = target.header_get32(raw.data() + 8);
  if ((type != 1 && type != 2) || (alignment != 0 && !std::has_single_bit(alignment))) return false;
  kind = type == 1 ? MOX_COMPRESS_KIND_ZLIB : MOX_COMPRESS_KIND_ZSTD;
  uncompressed_size = target.header_get32(raw.data() + 4);
  // For a power of two, countr_zero is its log2, so 8 gives 3; alignment 0 also gives 0.
  align_power = alignment == 0 ? 0 : static_cast<unsigned>(std::countr_zero(alignment));
  return true;
}

// Tells whether a section is stored compressed and describes it. A malformed ELF header still
// returns true, with header_size -1 and uncompressed_size set to the stored size. The old form
// needs "ZLIB" and leaves header_size 0.
bool mox_is_section_compressed_info(mox* handle, mox_section* section, int& header_size,
                                    std::uint64_t& uncompressed_size, unsigned& align_power,
                                    mox_compression_kind& kind) {
  const unsigned size_of_header = elf_compression_header_size(handle, section);
  align_power = 0;
  kind = MOX_COMPRESS_KIND_ZOT;
  uncompressed_size = section->size;
  header_size = static_cast<int>(size_of_header);
  // Forced to none for the read so the section is read as uncompressed, then restored even if the
  // read failed.
  const unsigned saved_state = section->compression_state;
  section->compression_state = MOX_COMPRESSION_NONE;
  std::array<std::uint8_t, 12> raw{};
  const bool read = read_header(handle, section, raw);
  section->compression_state = saved_state;
  if (size_of_header == header_bytes) {
    if (!read) return false;
    if (!elf_check_compression_header(handle, raw, section, kind, uncompressed_size, align_power)) {
      uncompressed_size = section->size;
      header_size = -1;
    }
    return true;
  }
  // Old form: a "ZLIB" magic with the size as 8 big-endian bytes after it.
  if (!read || !starts_with_zlib(raw)) return false;
  // A string table may simply begin with the letters.
  if (std::strcmp(section->name, ".debug_str") == 0 && std::isprint(raw[4]) != 0) return false;
  uncompressed_size = get_b64(raw.data() + 4);
  return true;
}

// Switches an untouched section to report its decompressed size. A section already read, cached or
// in a compression state is refused, and so are sizes over MOX_COMPRESSED_SIZE_LIMIT.
bool mox_init_section_decompress_status(mox* handle, mox_section* section) {
  if (section->raw_size != 0 || section->contents != nullptr || section->compression_state != MOX_COMPRESSION_NONE)
    return fail(MOX_ERR_INVALID_OPERATION);
  std::array<std::uint8_t, 12> raw{};
  if (!read_header(handle, section, raw)) return fail(MOX_ERR_INVALID_OPERATION);
  mox_compression_kind kind = MOX_COMPRESS_KIND_ZLIB;
  std::uint64_t uncompressed_size = 0;
  unsigned align_power = 0;
  if (elf_compression_header_size(handle, section) == 0) {
    if (!starts_with_zlib(raw)) return fail(MOX_ERR_WRONG_FORMAT);
    uncompressed_size = get_b64(raw.data() + 4);
  } else if (!elf_check_compression_header(handle, raw, section, kind, uncompressed_size, align_power)) {
    return fail(MOX_ERR_WRONG_FORMAT);
  }
  if (section->size > MOX_COMPRESSED_SIZE_LIMIT || uncompressed_size > MOX_COMPRESSED_SIZE_LIMIT)
    return fail(MOX_ERR_NONREPRESENTABLE_SECTION);
  // packed_size keeps the stored length while size now reports the decompressed one.
  section->packed_size = section->size;
  section->size = uncompressed_size;
  // Old-form sections bring align_power 0 and so get alignment 1; a value above 62 leaves the
  // alignment as it was.
  if (align_power <= 62) section->align_log2 = align_power;
  section->compression_state = kind == MOX_COMPRESS_KIND_ZSTD ? MOX_COMPRESSION_ZSTD_INPUT : MOX_COMPRESSION_ZLIB_INPUT;
  return true;
}

namespace {

// Zstd input gets through the header check but can't be decompressed here. Its state is put back
// to none and the caller fails after the diagnostic.
bool start_decompressing(mox* handle, mox_section* section) {
  if (!mox_init_section_decompress_status(handle, section)) {
    _mox_diagnostic("%pB: unable to decompress section %s", static_cast<void*>(handle), section->name);
    return false;
  }
  if (section->compression_state == MOX_COMPRESSION_ZSTD_INPUT) {
    _mox_diagnostic("%pB: section %s is compressed with zstd, but MOX is not built with zstd support",
                    static_cast<void*>(handle), section->name);
    section->compression_state = MOX_COMPRESSION_NONE;
    return false;
  }
  // A link sees the contents decompressed, so the name no longer announces compression.
  if (handle->linker_input != 0 && std::string_view(section->name).starts_with(".zdebug_")) {
    const char* plain = drop_second_character(handle, section->name);
    if (plain == nullptr) return false;
    mox_section_rename(section, plain);
  }
  return true;
}

}  // namespace

// Decompresses on a whole read for handles given MOX_DECOMPRESS after recognition. It returns true
// with nothing changed unless decompression is asked for, the section is untouched and it has
// every elf_compressible flag. A section that isn't compressed also returns true.
bool elf_prepare_whole_read(mox* handle, mox_section* section) {
  if ((handle->flags & MOX_DECOMPRESS) == 0 || section->compression_state != MOX_COMPRESSION_NONE ||
      section->raw_size != 0 || section->contents != nullptr || (section->flags & elf_compressible) != elf_compressible)
    return true;
  int header_size = 0;
  std::uint64_t uncompressed_size = 0;
  unsigned align_power = 0;
  mox_compression_kind kind = MOX_COMPRESS_KIND_ZOT;
  if (!mox_is_section_compressed_info(handle, section, header_size, uncompressed_size, align_power, kind)) return true;
  return start_decompressing(handle, section);
}

// Decompression wins when both flags are set. Compression is skipped for an empty section, a
// malformed ELF header (header_size -1), a zero decompressed size, or a section already compressed
// in the wanted kind.
bool elf_check_section_compression(mox* handle, mox_section* section) {
  if ((handle->flags & (MOX_DECOMPRESS | MOX_COMPRESS)) == 0) return true;
  int header_size = 0;
  std::uint64_t uncompressed_size = 0;
  unsigned align_power = 0;
  mox_compression_kind kind = MOX_COMPRESS_KIND_ZOT;
  const bool compressed =
      mox_is_section_compressed_info(handle, section, header_size, uncompressed_size, align_power, kind);
  if ((handle->flags & MOX_DECOMPRESS) != 0 && compressed) return start_decompressing(handle, section);
  if ((handle->flags & MOX_COMPRESS) == 0 || section->size == 0 || header_size == -1 || uncompressed_size == 0 ||
      (compressed && kind == wanted_kind(handle)))
    return true;
  if (!compress_for_output(handle, section)) {
    _mox_diagnostic("%pB: unable to compress section %s", static_cast<void*>(handle), section->name);
    return false;
  }
  return true;
}

// Fills the 12 header bytes at contents from the section's current size and alignment. The ELF
// form writes type 2 for zstd else 1, the size and 1 << align_log2 (3 gives 8), then sets
// SHF_COMPRESSED and fixes the alignment at 4. The old form clears SHF_COMPRESSED and sets
// alignment 1.
void mox_update_compression_header(mox* handle, mox_section* section, std::uint8_t* contents) {
  if ((handle->flags & MOX_COMPRESS) == 0) MOX_INTERNAL_ERROR("mox_update_compression_header");
  elf_section_info* info = handle->target->flavour == MOX_FLAVOUR_ELF ? elf_section_data(section) : nullptr;
  if ((handle->flags & MOX_COMPRESS_ELF_FORMAT) != 0 && info != nullptr) {
    const mox_target& target = *handle->target;
    target.header_put32((handle->flags & MOX_COMPRESS_ZSTD) != 0 ? 2 : 1, contents);
    target.header_put32(section->size, contents + 4);
    target.header_put32(std::uint64_t{1} << section->align_log2, contents + 8);
    info->this_hdr->sh_flags |= SHF_COMPRESSED;
    info->this_hdr->sh_addralign = 4;
    section->align_log2 = 2;
    return;
  }
  if (info != nullptr) info->this_hdr->sh_flags &= ~SHF_COMPRESSED;
  std::memcpy(contents, "ZLIB", 4);
  // Big-endian, so 0x400 becomes 00 00 00 00 00 00 04 00.
  put_b64(section->size, contents + 4);
  section->align_log2 = 0;
}

bool mox_compress_section_contents(mox* handle, mox_section* section, const std::uint8_t* plain) {
  // Without a zstd compressor a zstd header would announce data that is really zlib.
  if ((handle->flags & (MOX_COMPRESS_ELF_FORMAT | MOX_COMPRESS_ZSTD)) == (MOX_COMPRESS_ELF_FORMAT | MOX_COMPRESS_ZSTD))
    return fail(MOX_ERR_INVALID_OPERATION);
  const std::uint64_t size = section->size;
  std::uint8_t* out = nullptr;
  std::uint64_t stored = 0;
  // stored counts the header space at the start of out, where mox_update_compression_header
  // writes.
  if (!_mox_deflate_behind_header(handle, plain, size, &out, &stored)) return false;
  if (stored >= size) return true;  // compression would not pay
  mox_update_compression_header(handle, section, out);
  // From here the section holds out as its contents and reports the compressed size.
  section->contents = out;
  section->size = stored;
  section->compression_state = MOX_COMPRESSION_FOR_OUTPUT;
  return true;
}

// strcasecmp lets "ZLIB-ZOT" match; unknown or empty names give MOX_COMPRESSION_OPTION_UNKNOWN.
unsigned mox_compression_option_from_name(const char* name) {
  for (const compression_name& entry : compression_names)
    if (strcasecmp(entry.name, name) == 0) return entry.value;
  return MOX_COMPRESSION_OPTION_UNKNOWN;
}

const char* mox_compression_option_name(unsigned value) {
  // "zlib" and "zlib-gabi" share a value; the shorter name is the usual one.
  for (const compression_name& entry : compression_names)
    if (entry.value == value) return entry.name;
  return nullptr;
}

// Chooses the output name of a debugging section. With neither MOX_DECOMPRESS nor the ELF-format
// flag, a section compressed for output turns ".debug_x" into ".zdebug_x". With either flag, a
// ".zdebug_" name loses its 'z'. Other names pass through.
const char* elf_debug_section_output_name(mox* output, const mox_section* section) {
  const char* name = section->name;
  const bool plain_output = (output->flags & (MOX_DECOMPRESS | MOX_COMPRESS_ELF_FORMAT)) == 0;
  if (plain_output && section->compression_state == MOX_COMPRESSION_FOR_OUTPUT &&
      std::string_view(name).starts_with(".debug_")) {
    const std::size_t length = std::strlen(name);
    // Two characters longer plus the NUL: ".debug_info" (11) needs 13 bytes for ".zdebug_info".
    auto* renamed = static_cast<char*>(mox_alloc(output, length + 2));
    if (renamed == nullptr) return nullptr;
    renamed[0] = '.';
    renamed[1] = 'z';
    std::memcpy(renamed + 2, name + 1, length);  // the rest after the dot, with its NUL
    return renamed;
  }
  if (!plain_output && std::string_view(name).starts_with(".zdebug_")) return drop_second_character(output, name);
  return name;
}

}  // namespace libmox
