// Test helpers for the archive reader: an archive builder and opening archives from bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/archive/archive.h"
#include "lib/core/core_test_util.h"
#include "lib/core/error.h"
#include "lib/core/output.h"
#include "lib/core/recognise.h"

namespace libmox::testing {

/// The fields of one member header; each is padded with spaces to its width.
struct ar_fields {
  std::string_view name;
  std::string size;  // the text of the size field
  std::string_view terminator = "`\n";
  std::string_view date = "0";
  std::string_view uid = "0";
  std::string_view gid = "0";
  std::string_view mode = "644";
};

inline std::string ar_field(std::string_view text, std::size_t width) {
  std::string field(text.substr(0, width));
  field.resize(width, ' ');
  return field;
}

inline std::string ar_header(const ar_fields& f) {
  return ar_field(f.name, 16) + ar_field(f.date, 12) + ar_field(f.uid, 6) + ar_field(f.gid, 6) + ar_field(f.mode, 8) +
         ar_field(f.size, 10) + std::string(f.terminator);
}

class ar_builder {
 public:
  explicit ar_builder(bool thin = false) : bytes_(thin ? "!<thin>\n" : "!<arch>\n") {}
  /// A member with its data and, after odd data, a pad byte.
  ar_builder& member(std::string_view name, std::string_view data, bool pad = true) {
    return member({name, std::to_string(data.size())}, data, pad);
  }
  ar_builder& member(const ar_fields& fields, std::string_view data, bool pad = true) {
    bytes_ += ar_header(fields);
    bytes_ += data;
    if (pad && data.size() % 2 != 0) bytes_ += '\n';
    return *this;
  }
  ar_builder& raw(std::string_view bytes) {
    bytes_ += bytes;
    return *this;
  }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

/// An archive file on disk, opened and recognised as an archive.
struct open_archive {
  scratch_file file;
  handle_ptr handle;
  bool recognised = false;

  explicit open_archive(const std::string& bytes, const char* target = nullptr) : file(bytes) {
    handle.reset(mox_open_read(file.path(), target));
    recognised = handle != nullptr && mox_recognise(handle.get(), MOX_FORMAT_ARCHIVE);
  }
  [[nodiscard]] mox* get() const { return handle.get(); }
};

}  // namespace libmox::testing
