// The memfit program: options, the walk over files and archive members, and the exit status.
#pragma once

namespace memfit {

/// Exit statuses: 0 when everything fits, 1 when a region is over its size (or above
/// --fail-above) or bytes lie outside their region, 2 when a file could not be read, has no
/// device limits to check against, or the command line is wrong.
[[nodiscard]] int memfit_main(int argc, char** argv);

}  // namespace memfit
