// Writing files with the mox library: output handles, the order of writing, symbols to write and
// the options of the text writers.
#pragma once

#include "mox/mox.h"

namespace libmox {

// A file is written in this order: mox_open_write; mox_set_format; for each section
// mox_section_create, mox_section_set_size and its address; only then mox_section_write for the
// contents (no section can be created or resized after that); mox_close, which finishes the file.

/// Opens `file_name` for writing with the named target (the default target when none is named).
/// A regular file already there is replaced.
[[nodiscard]] mox* mox_open_write(const char* file_name, const char* target_name);
/// Makes a new output handle an object, archive or core file of its target, attaching the
/// target's private writing record; mox_close then finishes the file.
[[nodiscard]] bool mox_set_format(mox* handle, mox_format format);

/// The symbols an output handle writes (the symbolsrec listing, Tekhex symbol records): `count`
/// entries, which may be followed by a null one. The table and the symbols must stay valid until
/// mox_close. A symbol read from an input file is written at its place in the output: the writers
/// add the address of the output section its section was placed in (its link_output_section), and
/// symbols made on the output handle's own sections are written as they are. Undefined and common
/// symbols, which have no place in an image, are left out. "invalid operation" for a handle that
/// is not being written.
[[nodiscard]] bool mox_set_output_symbols(mox* handle, mox_symbol** symbols, std::uint32_t count);

/// Output settings of one S-record output handle (after mox_set_format): the most data bytes
/// per record (16 unless changed; 0 counts as 1) and whether every record is an S3 record.
[[nodiscard]] bool srec_set_output_options(mox* handle, unsigned max_data_bytes, bool force_s3);

/// Output settings of one Verilog output handle (after mox_set_format): bytes per word (1 unless
/// changed; 0 is refused) and the order of bytes within a word. With MOX_UNKNOWN_ENDIAN the
/// words are little-endian only when the handle's target stores data little-endian.
[[nodiscard]] bool verilog_set_output_options(mox* handle, unsigned data_width, mox_endian data_order);

}  // namespace libmox
