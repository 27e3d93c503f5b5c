// Test helpers for the text formats: run a recogniser over text and record what it built.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/core_test_util.h"
#include "lib/core/error.h"
#include "lib/core/output.h"
#include "lib/core/section.h"
#include "lib/core/target.h"

namespace libmox::testing {

struct section_row {
  std::string name;
  mox_vma vma;
  mox_size_type size;
  mox_file_ptr file_pos;
  bool operator==(const section_row&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const section_row& r) {
  return out << r.name << " vma " << r.vma << " size " << r.size << " at " << r.file_pos;
}

inline std::vector<section_row> section_rows(mox* handle) {
  std::vector<section_row> rows;
  for (mox_section* s = handle->sections; s != nullptr; s = s->next)
    rows.push_back({s->name, s->vma, s->size, s->file_pos});
  return rows;
}

/// What one run of a target's object recogniser over some text left behind.
struct scan_outcome {
  handle_ptr handle;
  bool recognised;
  mox_error error;
  std::string messages;
};

inline scan_outcome scan_text(const mox_target& target, std::string_view text) {
  scan_outcome out{handle_ptr(mox_open_memory("t.hex", target.name, text.data(), text.size())), false,
                   MOX_ERR_NONE, {}};
  if (out.handle == nullptr) return out;
  mox_set_error(MOX_ERR_NONE);
  captured_messages captured;
  out.recognised = target.recognise_as[MOX_FORMAT_OBJECT](out.handle.get()) != nullptr;
  out.messages = captured.take();
  out.error = mox_get_error();
  return out;
}

/// The whole contents of a section, or the empty string with a failure recorded.
inline std::string section_text(mox* handle, mox_section* section) {
  std::string bytes(section->size, '\0');
  EXPECT_TRUE(mox_section_read(handle, section, bytes.data(), 0, bytes.size())) << section->name;
  return bytes;
}

/// A ramp of `count` bytes counting up from `from`, wrapping at 256.
inline std::string ramp(unsigned from, unsigned count) {
  std::string bytes;
  for (unsigned i = 0; i < count; ++i) bytes += static_cast<char>(from + i);
  return bytes;
}

/// One section that an output handle is given.
struct output_section {
  const char* name;
  mox_vma lma;
  std::string bytes;
  mox_section_flags flags = MOX_SEC_ALLOCATED | MOX_SEC_LOADED | MOX_SEC_HAS_CONTENTS;
};

/// Writes the sections through the named target into `path` and closes the handle.
inline bool write_sections(const char* path, const char* target, const std::vector<output_section>& sections,
                           mox_vma entry = 0) {
  mox* h = mox_open_write(path, target);
  if (h == nullptr || !mox_set_format(h, MOX_FORMAT_OBJECT)) return h != nullptr && mox_close(h) && false;
  h->entry_address = entry;
  bool ok = true;
  std::vector<mox_section*> made;
  for (const auto& s : sections) {
    mox_section* section = mox_section_create(h, s.name, s.flags);
    if (section == nullptr) return mox_close(h) && false;
    section->vma = section->lma = s.lma;
    section->size = s.bytes.size();
    made.push_back(section);
  }
  for (std::size_t i = 0; i < sections.size(); ++i)
    ok = mox_section_write(h, made[i], sections[i].bytes.data(), 0, sections[i].bytes.size()) && ok;
  return mox_close(h) && ok;
}

inline std::string file_text(const char* path) {
  std::string text;
  if (FILE* f = std::fopen(path, "rb")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) != 0;) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

/// One Intel HEX record with its checksum: the two's complement of the sum of every byte before it.
inline constexpr struct {
  std::string operator()(unsigned type, unsigned address, const std::string& bytes, const char* end = "\n") const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string raw;
    raw += static_cast<char>(bytes.size());
    raw += static_cast<char>(address >> 8);
    raw += static_cast<char>(address & 0xFF);
    raw += static_cast<char>(type);
    raw += bytes;
    unsigned sum = 0;
    for (unsigned char c : raw) sum += c;
    raw += static_cast<char>((0x100 - (sum & 0xFF)) & 0xFF);
    std::string line = ":";
    for (unsigned char c : raw) {
      line += digits[c >> 4];
      line += digits[c & 0xF];
    }
    return line + end;
  }
} ihex_record;

/// One S-record: the count covers address, data and checksum; the checksum is the one's
/// complement of the low byte of the sum of the count, address and data bytes.
inline constexpr struct {
  static unsigned address_width(char type) {
    if (type == '2' || type == '8') return 3;
    if (type == '3' || type == '7') return 4;
    return 2;
  }
  std::string operator()(char type, std::uint64_t address, const std::string& data, const char* end = "\n") const {
    static constexpr char digits[] = "0123456789ABCDEF";
    const unsigned width = address_width(type);
    std::string raw;
    raw += static_cast<char>(width + data.size() + 1);
    for (unsigned i = width; i-- > 0;) raw += static_cast<char>(address >> (8 * i));
    raw += data;
    unsigned sum = 0;
    for (unsigned char c : raw) sum += c;
    raw += static_cast<char>(~sum & 0xFF);
    std::string line = "S";
    line += type;
    for (unsigned char c : raw) {
      line += digits[c >> 4];
      line += digits[c & 0xF];
    }
    return line + end;
  }
} srec_record;

}  // namespace libmox::testing
