// Reading a section whole, inflating the zlib data of compressed sections, and deflating contents
// behind room for a compression header. Which header a format uses is the format's business.
#pragma once

#include <cstdint>

#include "lib/core/section.h"

namespace libmox {

/// Both compressed layouts the readers know put 12 bytes of header in front of the zlib data.
inline constexpr std::uint64_t MOX_COMPRESSION_HEADER_BYTES = 12;
/// Stored and uncompressed sizes of a compressed section must fit the 32-bit header fields.
inline constexpr std::uint64_t MOX_COMPRESSED_SIZE_LIMIT = 0xFFFFFFFF;

/// Deflates `size` bytes at zlib's default level into a new block of the handle's pool that starts
/// with MOX_COMPRESSION_HEADER_BYTES of room for the caller's header; `stored` is the header room
/// plus the deflated bytes. Fails with "bad value" when zlib does.
[[nodiscard]] bool _mox_deflate_behind_header(mox* handle, const std::uint8_t* plain, std::uint64_t size,
                                              std::uint8_t** out, std::uint64_t* stored);

}  // namespace libmox
