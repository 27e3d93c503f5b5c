// Path helpers that treat Windows-style names (drive letters, both slashes, any case) as one name space.
#pragma once

namespace libmox {

/// Pointer into `path` at its last component, after an optional drive letter.
[[nodiscard]] const char* path_basename(const char* path);

/// String comparison with ASCII case folding and '/' counted as '\'.
[[nodiscard]] int path_compare(const char* a, const char* b);

/// POSIX fnmatch rules without flags, bytewise and locale-independent. 0 when `text` matches.
[[nodiscard]] int wildcard_match(const char* pattern, const char* text);

}  // namespace libmox
