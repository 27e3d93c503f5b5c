// Reading a section whole, with zlib inflation for sections presented decompressed, and deflating
// contents for output. Formats decide what a section's compression header says; this file only
// needs to know that the header takes 12 bytes.
#include "lib/core/compress.h"

#include <zlib.h>

#include <cstring>

#include "lib/core/bytes.h"
#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "lib/core/handle.h"
#include "lib/core/helpers.h"
#include "lib/core/target.h"

namespace libmox {
namespace {

// Stored sizes include this header, so a stored size smaller than it cannot hold any zlib data.
constexpr std::uint64_t header_bytes = MOX_COMPRESSION_HEADER_BYTES;

// Sets the error code and returns false, so that a caller can end with `return fail(...)`.
[[nodiscard]] bool fail(mox_error code) {
  mox_set_error(code);
  return false;
}

// Inflates one or more zlib streams that together must fill the output exactly.
[[nodiscard]] bool inflate_streams(const std::uint8_t* input, std::uint64_t input_size, std::uint8_t* output,
                                   std::uint64_t output_size) {
  // Each pass must reach the end of one zlib stream. If input and output both remain, the state is
  // reset and the next stream is read from where the last one stopped. For example, two 50-byte
  // streams into a 100-byte output: the first leaves 50 bytes of room, the reset lets the second
  // fill them, and the result is true.
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = const_cast<Bytef*>(input);
  stream.avail_in = static_cast<uInt>(input_size);
  stream.next_out = output;
  stream.avail_out = static_cast<uInt>(output_size);
  bool ok = true;
  for (;;) {
    if (inflate(&stream, Z_FINISH) != Z_STREAM_END) {
      ok = false;
      break;
    }
    // Input that runs out before the output is full stops the loop here, and the result is false
    // because output space is left over.
    if (stream.avail_in == 0 || stream.avail_out == 0) break;
    if (inflateReset(&stream) != Z_OK) {
      ok = false;
      break;
    }
  }
  // Every path after a successful init reaches this call, so zlib's state is released even when
  // inflating fails.
  if (inflateEnd(&stream) != Z_OK) ok = false;
  return ok && stream.avail_out == 0;
}

[[nodiscard]] bool read_decompressed(mox* handle, mox_section* section, std::uint8_t* output, std::uint64_t size) {
  const std::uint64_t stored = section->packed_size;
  const std::uint64_t file_size = mox_file_size_limit(handle);
  // These limits keep both sizes within the 32-bit counts that inflate_streams hands to zlib.
  if (stored < header_bytes || stored > MOX_COMPRESSED_SIZE_LIMIT || size > MOX_COMPRESSED_SIZE_LIMIT)
    return fail(MOX_ERR_BAD_VALUE);
  // A size of zero means no limit is known, so the range check is skipped.
  if (file_size != 0 && !range_fits(static_cast<std::uint64_t>(section->file_pos), stored, file_size))
    return fail(MOX_ERR_FILE_TRUNCATED);
  auto* input = static_cast<std::uint8_t*>(mox_heap_alloc(stored));
  if (input == nullptr) return false;
  bool ok = mox_read_at(handle, static_cast<std::uint64_t>(section->file_pos), input, stored);
  // The compression header is skipped and only the bytes behind it are inflated.
  if (ok && !inflate_streams(input + header_bytes, stored - header_bytes, output, size)) ok = fail(MOX_ERR_BAD_VALUE);
  mox_heap_free(input);
  return ok;
}

void report_too_large(mox* handle, mox_section* section, std::uint64_t size) {
  _mox_diagnostic("error: %pB(%pA) is too large (%#llx bytes)", static_cast<void*>(handle), static_cast<void*>(section),
                  static_cast<unsigned long long>(size));
}

}  // namespace

bool _mox_deflate_behind_header(mox* handle, const std::uint8_t* plain, std::uint64_t size, std::uint8_t** out,
                                std::uint64_t* stored) {
  // The buffer is sized for the worst case; compress2 then shrinks `packed` to the bytes it
  // actually wrote.
  uLongf packed = compressBound(static_cast<uLong>(size));
  auto* block = static_cast<std::uint8_t*>(mox_alloc(handle, header_bytes + packed));
  if (block == nullptr) return false;
  if (compress2(block + header_bytes, &packed, plain, static_cast<uLong>(size), Z_DEFAULT_COMPRESSION) != Z_OK)
    return fail(MOX_ERR_BAD_VALUE);
  *out = block;
  *stored = header_bytes + packed;
  return true;
}

bool mox_section_read_full(mox* handle, mox_section* section, std::uint8_t** buffer) {
  // This lets the target prepare a section for decompression before its read size is taken.
  if ((handle->flags & MOX_DECOMPRESS) != 0 && section->compression_state == MOX_COMPRESSION_NONE &&
      !handle->target->prepare_whole_read(handle, section))
    return false;
  const std::uint64_t size = _mox_section_read_limit(handle, section);
  if (size == 0) return true;
  if (section->compression_state != MOX_COMPRESSION_FOR_OUTPUT && *buffer == nullptr &&
      _mox_section_size_implausible(handle, section)) {
    report_too_large(handle, section, size);
    return false;
  }
  if (section->compression_state == MOX_COMPRESSION_FOR_OUTPUT && section->contents == nullptr)
    return fail(MOX_ERR_INVALID_OPERATION);
  // Only a buffer allocated here is freed on failure; a buffer the caller supplied stays in place.
  const bool allocated = *buffer == nullptr;
  if (allocated) {
    *buffer = static_cast<std::uint8_t*>(mox_heap_alloc(size));
    if (*buffer == nullptr) {
      if (mox_get_error() == MOX_ERR_NO_MEMORY) report_too_large(handle, section, size);
      return false;
    }
  }
  bool ok = true;
  if (section->compression_state == MOX_COMPRESSION_NONE)
    ok = mox_section_read(handle, section, *buffer, 0, size);
  else if (section->compression_state == MOX_COMPRESSION_FOR_OUTPUT)
    std::memcpy(*buffer, section->contents, size);
  else
    ok = read_decompressed(handle, section, *buffer, size);
  if (!ok && allocated) {
    mox_heap_free(*buffer);
    *buffer = nullptr;
  }
  return ok;
}

}  // namespace libmox
