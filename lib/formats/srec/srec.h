// The Motorola S-record targets, with and without a symbol listing.
#pragma once

#include "lib/core/target.h"

namespace libmox {

extern const mox_target srec_vec;
extern const mox_target symbolsrec_vec;

/// Output settings of one S-record output handle (after mox_set_format): the most data bytes
/// per record (16 unless changed; 0 counts as 1) and whether every record is an S3 record.
[[nodiscard]] bool srec_set_output_options(mox* handle, unsigned max_data_bytes, bool force_s3);

}  // namespace libmox
