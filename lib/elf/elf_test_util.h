// Tests only: builds small ELF32 files in memory, and corrupt variants of them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/recognise.h"
#include "lib/core/section.h"
#include "lib/core/target.h"
#include "lib/core/core_test_util.h"

namespace libmox::testing {

// One symbol for symbols() to encode as a 16-byte record. An empty name gets string offset 0 and
// adds no bytes to the string table.
struct elf32_test_symbol {
  std::string name;
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  std::uint8_t info = 0;  // binding << 4 | type
  std::uint16_t shndx = 0;
  std::uint8_t other = 0;
};

// write_segment copies these fields unchanged into one 32-byte program header, so a test can state
// any segment, valid or not.
struct elf32_test_segment {
  std::uint32_t type = 1;
  std::uint32_t offset = 0;
  std::uint32_t vaddr = 0;
  std::uint32_t paddr = 0;
  std::uint32_t filesz = 0;
  std::uint32_t memsz = 0;
  std::uint32_t flags = 0;
  std::uint32_t align = 0;
};

/// Lays out: file header, program headers, section contents (4-aligned, in index order, the
/// section-name table last), section headers. Section i of the file is the i-th section() call.
class elf32_builder {
 public:
  elf32_builder& little() {
    little_ = true;
    return *this;
  }
  elf32_builder& big() {
    little_ = false;
    return *this;
  }
  elf32_builder& machine(std::uint16_t value) {
    machine_ = value;
    return *this;
  }
  elf32_builder& type(std::uint16_t value) {
    type_ = value;
    return *this;
  }
  elf32_builder& eflags(std::uint32_t value) {
    eflags_ = value;
    return *this;
  }
  elf32_builder& entry(std::uint32_t value) {
    entry_ = value;
    return *this;
  }
  /// Extended counts: e_shnum 0 and the count in section header 0's sh_size.
  elf32_builder& extended_count() {
    extended_count_ = true;
    return *this;
  }
  /// e_shstrndx 0xFFFF and the index in section header 0's sh_link.
  elf32_builder& extended_name_index() {
    extended_name_index_ = true;
    return *this;
  }
  elf32_builder& no_section_headers() {
    no_section_headers_ = true;
    return *this;
  }

  // The new section's index in the file is its position plus one, because index 0 is the null
  // header. Type 8 stores no bytes, so it takes no file space while sh_size still claims `size`.
  // Every other type starts as `size` zero bytes, which contents() can replace.
  elf32_builder& section(std::string name, std::uint32_t type, std::uint32_t flags, std::uint32_t size) {
    entry_section s;
    s.name = std::move(name);
    s.type = type;
    s.flags = flags;
    s.size = size;
    if (type != 8) s.data.assign(size, 0);
    sections_.push_back(std::move(s));
    return *this;
  }
  // Sets sh_size to the length of the new bytes. It acts on the newest section, so it must follow
  // a section() call.
  elf32_builder& contents(std::vector<std::uint8_t> data) {
    last().size = static_cast<std::uint32_t>(data.size());
    last().data = std::move(data);
    return *this;
  }
  // This setter and the ones below change only the most recently added section, so each must
  // follow a section() call.
  elf32_builder& addr(std::uint32_t value) {
    last().addr = value;
    return *this;
  }
  elf32_builder& link(std::uint32_t value) {
    last().link = value;
    return *this;
  }
  elf32_builder& info(std::uint32_t value) {
    last().info = value;
    return *this;
  }
  elf32_builder& align(std::uint32_t value) {
    last().align = value;
    return *this;
  }
  elf32_builder& entsize(std::uint32_t value) {
    last().entsize = value;
    return *this;
  }
  /// sh_size differing from the bytes stored.
  elf32_builder& size(std::uint32_t value) {
    last().size = value;
    return *this;
  }
  // Only the sh_offset written into the header changes. The bytes stay at their planned place, so
  // a test can point a header away from its contents.
  elf32_builder& offset(std::uint32_t value) {
    last().offset = value;
    return *this;
  }
  // Only sh_name changes. The section's name is still added to the name table.
  elf32_builder& name_offset(std::uint32_t value) {
    last().name_offset = value;
    return *this;
  }

  // build() writes program headers in call order, starting at offset 52 with 32 bytes each. Adding
  // one moves every section's contents 32 bytes later.
  elf32_builder& segment(const elf32_test_segment& value) {
    segments_.push_back(value);
    return *this;
  }

  /// Adds ".symtab" and ".strtab" (the next two indices); symbol 0 is added in front.
  elf32_builder& symbols(const std::vector<elf32_test_symbol>& list, std::uint32_t first_global) {
    // Both tables start with a null entry: the string table with a single 0 byte, and the symbol
    // table with an all-zero symbol 0.
    std::vector<std::uint8_t> strings{0};
    std::vector<std::uint8_t> table(16, 0);
    for (const elf32_test_symbol& s : list) {
      std::uint32_t name = 0;
      if (!s.name.empty()) {
        // Names are stored one after another, each ending in a NUL. For example, "a" then "bc" get
        // offsets 1 and 3, and the table becomes 0 'a' 0 'b' 'c' 0.
        name = static_cast<std::uint32_t>(strings.size());
        strings.insert(strings.end(), s.name.begin(), s.name.end());
        strings.push_back(0);
      }
      std::uint8_t raw[16] = {};
      put32(raw, name);
      put32(raw + 4, s.value);
      put32(raw + 8, s.size);
      raw[12] = s.info;
      raw[13] = s.other;
      put16(raw + 14, s.shndx);
      table.insert(table.end(), raw, raw + 16);
    }
    // With n sections already added, .symtab becomes index n+1 and .strtab index n+2, so sh_link
    // names the table added right after it.
    const auto strtab_index = static_cast<std::uint32_t>(sections_.size() + 2);
    section(".symtab", 2, 0, 0).contents(std::move(table)).link(strtab_index).info(first_global).entsize(16).align(4);
    return section(".strtab", 3, 0, 0).contents(std::move(strings));
  }

  /// Index of the section-name table (the last header).
  [[nodiscard]] std::uint32_t name_table_index() const { return static_cast<std::uint32_t>(sections_.size() + 1); }
  [[nodiscard]] std::uint32_t section_count() const { return name_table_index() + 1; }
  /// File offset of the contents of section `index` (1-based, as in the file).
  [[nodiscard]] std::uint32_t offset_of(std::uint32_t index) const { return layout().offsets.at(index); }
  [[nodiscard]] std::uint32_t header_table_offset() const { return layout().shoff; }
  [[nodiscard]] std::uint32_t program_table_offset() const { return 52; }

  // The buffer starts all zero, so alignment gaps, unused e_ident bytes and the null section
  // header stay zero unless a flag below fills them.
  [[nodiscard]] std::vector<std::uint8_t> build() const {
    const plan p = layout();
    std::vector<std::uint8_t> out(p.total, 0);
    write_file_header(out.data(), p);
    for (std::size_t i = 0; i < segments_.size(); ++i) write_segment(out.data() + 52 + i * 32, segments_[i]);
    for (std::size_t i = 0; i < sections_.size(); ++i)
      std::copy(sections_[i].data.begin(), sections_[i].data.end(), out.begin() + p.offsets[i + 1]);
    std::copy(p.names.begin(), p.names.end(), out.begin() + p.offsets[name_table_index()]);
    // Without section headers, the image ends right after the name table, and no header table is
    // written.
    if (no_section_headers_) return out;
    std::uint8_t* table = out.data() + p.shoff;
    // These fields exist only in header 0. They carry the real count or name-table index when the
    // file header gives 0 or 0xFFFF.
    if (extended_count_) put32(table + 20, section_count());
    if (extended_name_index_) put32(table + 24, name_table_index());
    for (std::size_t i = 0; i < sections_.size(); ++i) {
      const entry_section& s = sections_[i];
      // An override from offset() replaces the planned offset here, and only here.
      const std::uint32_t offset = s.offset.value_or(p.offsets[i + 1]);
      write_section_header(table + (i + 1) * 40, s.name_offset.value_or(p.name_offsets[i]), s, offset);
    }
    // The name table has no entry_section of its own. Its header is built here from type 3, the
    // default alignment of 1, and the last name offset.
    entry_section names;
    names.type = 3;
    names.size = static_cast<std::uint32_t>(p.names.size());
    write_section_header(table + name_table_index() * 40, p.name_offsets.back(), names, p.offsets[name_table_index()]);
    return out;
  }

  // Both writers read little_ when they are called, not when build() ran. Patches therefore follow
  // the order the builder is set to at patch time.
  void put16(std::uint8_t* p, std::uint32_t v) const {
    if (little_) {
      p[0] = static_cast<std::uint8_t>(v);
      p[1] = static_cast<std::uint8_t>(v >> 8);
    } else {
      p[0] = static_cast<std::uint8_t>(v >> 8);
      p[1] = static_cast<std::uint8_t>(v);
    }
  }
  // Byte i of the value goes to slot i in little-endian order and to slot 3-i in big-endian order.
  // For example, 0x11223344 becomes 44 33 22 11 or 11 22 33 44.
  void put32(std::uint8_t* p, std::uint32_t v) const {
    for (int i = 0; i < 4; ++i) p[little_ ? i : 3 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  /// Patches a field of built bytes in this file's byte order.
  void patch16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) const { put16(bytes.data() + at, v); }
  void patch32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) const { put32(bytes.data() + at, v); }

 private:
  // `data` is what build() places in the file, and `size` is what sh_size claims. They differ for
  // type 8 sections and after size().
  struct entry_section {
    std::string name;
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::vector<std::uint8_t> data;
    std::uint32_t size = 0;
    std::uint32_t addr = 0, link = 0, info = 0, align = 1, entsize = 0;
    std::optional<std::uint32_t> offset;
    std::optional<std::uint32_t> name_offset;
  };
  // layout() builds a new plan on every call, and none is cached. Queries and build() therefore
  // always agree with the current sections.
  struct plan {
    std::vector<std::uint32_t> offsets;  // by section index; [0] unused
    std::vector<std::uint8_t> names;
    std::vector<std::uint32_t> name_offsets;  // user sections, then the name table itself
    std::uint32_t shoff = 0;
    std::size_t total = 0;
  };

  entry_section& last() { return sections_.back(); }

  [[nodiscard]] plan layout() const {
    plan p;
    // The name table begins with a NUL, so offset 0 means an empty name. add_name returns 0 for
    // empty names without adding any bytes.
    p.names.push_back(0);
    auto add_name = [&p](const std::string& name) {
      if (name.empty()) return std::uint32_t{0};
      const auto at = static_cast<std::uint32_t>(p.names.size());
      p.names.insert(p.names.end(), name.begin(), name.end());
      p.names.push_back(0);
      return at;
    };
    for (const entry_section& s : sections_) p.name_offsets.push_back(add_name(s.name));
    p.name_offsets.push_back(add_name(".shstrtab"));
    // Contents start after the file header and program headers. For example, with no segments and
    // sections of 5 and 8 bytes, they go at 52 and 60 (57 rounded up), and the name table goes at
    // 68.
    std::uint32_t at = static_cast<std::uint32_t>(52 + segments_.size() * 32);
    p.offsets.push_back(0);
    for (const entry_section& s : sections_) {
      // This rounds up to a multiple of 4: 53 becomes 56, and 56 stays 56.
      at = (at + 3) & ~3U;
      p.offsets.push_back(at);
      at += static_cast<std::uint32_t>(s.data.size());
    }
    at = (at + 3) & ~3U;
    p.offsets.push_back(at);
    at += static_cast<std::uint32_t>(p.names.size());
    p.shoff = (at + 3) & ~3U;
    // Without section headers, the total ends at the unaligned end of the name table. Otherwise it
    // adds 40 bytes for every header, including header 0.
    p.total = no_section_headers_ ? at : p.shoff + section_count() * 40;
    return p;
  }

  // The e_ident bytes follow the ELF standard: the magic, then class 1 for 32-bit, 1 or 2 for
  // little- or big-endian, and version 1.
  void write_file_header(std::uint8_t* p, const plan& layout) const {
    p[0] = 0x7F;
    p[1] = 'E';
    p[2] = 'L';
    p[3] = 'F';
    p[4] = 1;
    p[5] = little_ ? 1 : 2;
    p[6] = 1;
    put16(p + 16, type_);
    put16(p + 18, machine_);
    put32(p + 20, 1);
    put32(p + 24, entry_);
    // e_phoff is 0 when there are no segments. In every case program headers would start at 52.
    put32(p + 28, segments_.empty() ? 0 : 52);
    put32(p + 32, no_section_headers_ ? 0 : layout.shoff);
    put32(p + 36, eflags_);
    put16(p + 40, 52);
    put16(p + 42, 32);
    put16(p + 44, static_cast<std::uint32_t>(segments_.size()));
    put16(p + 46, 40);
    // e_shnum is 0 both with no headers and with extended counts. e_shstrndx is 0 with no headers,
    // 0xFFFF with an extended index, and otherwise the real index.
    put16(p + 48, no_section_headers_ || extended_count_ ? 0 : section_count());
    put16(p + 50, no_section_headers_ ? 0 : extended_name_index_ ? 0xFFFF : name_table_index());
  }

  void write_segment(std::uint8_t* p, const elf32_test_segment& s) const {
    put32(p, s.type);
    put32(p + 4, s.offset);
    put32(p + 8, s.vaddr);
    put32(p + 12, s.paddr);
    put32(p + 16, s.filesz);
    put32(p + 20, s.memsz);
    put32(p + 24, s.flags);
    put32(p + 28, s.align);
  }

  // `name` and `offset` are passed apart from `s`, so callers can apply the name_offset() and
  // offset() overrides or planned values.
  void write_section_header(std::uint8_t* p, std::uint32_t name, const entry_section& s, std::uint32_t offset) const {
    put32(p, name);
    put32(p + 4, s.type);
    put32(p + 8, s.flags);
    put32(p + 12, s.addr);
    put32(p + 16, offset);
    put32(p + 20, s.size);
    put32(p + 24, s.link);
    put32(p + 28, s.info);
    put32(p + 32, s.align);
    put32(p + 36, s.entsize);
  }

  // These defaults apply to any file a test builds without calling the setters.
  bool little_ = true;
  std::uint16_t machine_ = 83;
  std::uint16_t type_ = 1;
  std::uint32_t eflags_ = 0;
  std::uint32_t entry_ = 0;
  bool extended_count_ = false;
  bool extended_name_index_ = false;
  bool no_section_headers_ = false;
  std::vector<entry_section> sections_;
  std::vector<elf32_test_segment> segments_;
};

/// The outcome of recognising bytes as an object under the default target.
struct recognition {
  // If mox_open_memory fails, the handle is null and every other field keeps its default.
  handle_ptr handle;
  bool recognised = false;
  mox_error error = MOX_ERR_NONE;
  std::string messages;  // standard error during recognition
};

// The error is cleared first, so `error` reflects only this recognition. Messages are captured
// only while `captured` is alive, which covers just the recognise call. A null target name selects
// the default target.
inline recognition recognise_object(const std::vector<std::uint8_t>& bytes, mox_flagword extra_flags = 0) {
  recognition r;
  r.handle.reset(mox_open_memory("t.o", nullptr, bytes.data(), bytes.size()));
  if (r.handle == nullptr) return r;
  r.handle->flags |= extra_flags;
  captured_messages captured;
  mox_set_error(MOX_ERR_NONE);
  r.recognised = mox_recognise(r.handle.get(), MOX_FORMAT_OBJECT);
  r.error = mox_get_error();
  r.messages = captured.take();
  return r;
}

/// The bytes of a committed fixture (tests/fixtures/NAME below ZOT_SOURCE_DIR, or the working folder).
inline std::vector<std::uint8_t> fixture_bytes(const char* name) {
  // If the file is missing or unreadable, the vector is empty and a non-fatal test failure names
  // the path.
  const char* root = std::getenv("ZOT_SOURCE_DIR");
  const std::string path = std::string(root != nullptr ? root : ".") + "/tests/fixtures/" + name;
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(image.empty()) << path;
  return image;
}

/// Recognises bytes as an object under the default target, in a handle named `name`.
inline recognition recognise_named(const char* name, const std::vector<std::uint8_t>& image, mox_flagword flags = 0) {
  recognition r;
  r.handle.reset(mox_open_memory(name, nullptr, image.data(), image.size()));
  if (r.handle == nullptr) return r;
  r.handle->flags |= flags;
  captured_messages captured;
  mox_set_error(MOX_ERR_NONE);
  r.recognised = mox_recognise(r.handle.get(), MOX_FORMAT_OBJECT);
  r.error = mox_get_error();
  r.messages = captured.take();
  return r;
}

/// Runs one vector's object recogniser alone; MOX_ERR_NONE when it accepts.
inline mox_error recognise_with(const mox_target& vector, const std::vector<std::uint8_t>& bytes) {
  // Returns MOX_ERR_INVALID_TARGET when the handle cannot be opened under the vector's name.
  handle_ptr handle(mox_open_memory("t.o", vector.name, bytes.data(), bytes.size()));
  if (handle == nullptr) return MOX_ERR_INVALID_TARGET;
  // The format is set to object only for the direct call, then reset to unknown. The handle is
  // never left marked as recognised. Any messages are discarded.
  handle->format = MOX_FORMAT_OBJECT;
  mox_set_error(MOX_ERR_NONE);
  captured_messages captured;
  const mox_cleanup_fn cleanup = vector.recognise_as[MOX_FORMAT_OBJECT](handle.get());
  (void)captured.take();
  handle->format = MOX_FORMAT_UNKNOWN;
  return cleanup != nullptr ? MOX_ERR_NONE : mox_get_error();
}

inline std::vector<mox_section*> sections_of(mox* handle) {
  std::vector<mox_section*> list;
  // The list follows the order that for_each_section visits sections.
  for_each_section(handle, [&list](mox*, mox_section* section) { list.push_back(section); });
  return list;
}

inline std::vector<std::string> section_names(mox* handle) {
  std::vector<std::string> names;
  for (const mox_section* s : sections_of(handle)) names.emplace_back(s->name);
  return names;
}

inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes after each match, so matches never overlap. For example, "aaaa" holds "aa"
  // twice.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace libmox::testing
