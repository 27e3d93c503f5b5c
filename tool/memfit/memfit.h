// The memfit program: options, the walk over files and archive members, and the exit status.
#pragma once

/// Exit statuses: 0 when everything fits, 1 when --fail-above found a region above its limit,
/// 2 when a file could not be read or the command line is wrong.
[[nodiscard]] int memfit_main(int argc, char** argv);
