// Object attributes: the vendor-tagged build properties an attributes section records about the
// whole file, kept on the handle for the tools that compare them.
#include <cstring>

#include "lib/core/helpers.h"
#include "lib/elf/elf_internal.h"

namespace libmox {
namespace {

constexpr std::uint8_t attributes_format_version = 'A';
constexpr std::uint64_t tag_file = 1;
constexpr std::uint64_t tag_compatibility = 32;

// A cursor over one bounded area; every read stops at its end.
struct attribute_reader {
  const std::uint8_t* bytes;
  std::uint64_t size;
  std::uint64_t at = 0;

  [[nodiscard]] bool uleb(std::uint64_t& value) {
    value = 0;
    for (unsigned shift = 0; at < size; shift += 7) {
      const std::uint8_t byte = bytes[at++];
      if (shift < 64) value |= std::uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  [[nodiscard]] const char* text() {
    const auto* start = reinterpret_cast<const char*>(bytes + at);
    const std::size_t length = strnlen(start, size - at);
    if (length == size - at) return nullptr;  // no terminating NUL inside the area
    at += length + 1;
    return start;
  }
};

// Generic attributes: even tags carry a number, odd tags a string, and the compatibility tag both.
[[nodiscard]] bool read_attribute(mox* handle, attribute_reader& in, const char* vendor) {
  std::uint64_t tag = 0;
  if (!in.uleb(tag)) return false;
  auto* attribute = pool_new<elf_object_attribute>(handle);
  if (attribute == nullptr) return false;
  attribute->vendor = vendor;
  attribute->tag = tag;
  if (tag == tag_compatibility || (tag & 1) == 0) {
    if (!in.uleb(attribute->number)) return false;
  }
  if (tag == tag_compatibility || (tag & 1) != 0) {
    const char* text = in.text();
    if (text == nullptr || (attribute->text = pool_copy_text(handle, text)) == nullptr) return false;
  }
  elf_file_data& data = *elf_data(handle);
  elf_object_attribute** link = &data.attributes;
  while (*link != nullptr) link = &(*link)->next;
  *link = attribute;
  return true;
}

// Only attributes of the whole file are kept; those of single sections or symbols are skipped.
[[nodiscard]] bool read_vendor(mox* handle, attribute_reader& in, const char* vendor) {
  while (in.at < in.size) {
    const std::uint64_t start = in.at;
    std::uint64_t tag = 0;
    if (!in.uleb(tag) || in.size - in.at < 4) return false;
    const std::uint64_t length = handle->target->header_get32(in.bytes + in.at);
    in.at += 4;
    if (length < in.at - start || !range_fits(start, length, in.size)) return false;
    attribute_reader inner{in.bytes, start + length, in.at};
    in.at = start + length;
    if (tag != tag_file) continue;
    while (inner.at < inner.size)
      if (!read_attribute(handle, inner, vendor)) return false;
  }
  return true;
}

}  // namespace

bool _mox_elf_parse_attributes(mox* handle, mox_section* section) {
  std::uint8_t* contents = nullptr;
  if (!mox_section_read_full(handle, section, &contents)) return false;
  const std::uint64_t size = contents == nullptr ? 0 : section->size;
  bool ok = size >= 1 && contents[0] == attributes_format_version;
  std::uint64_t at = 1;
  while (ok && at < size) {
    if (size - at < 4) {
      ok = false;
      break;
    }
    const std::uint64_t length = handle->target->header_get32(contents + at);
    if (length < 4 || !range_fits(at, length, size)) {
      ok = false;
      break;
    }
    attribute_reader in{contents, at + length, at + 4};
    const char* vendor_text = in.text();
    const char* vendor = vendor_text == nullptr ? nullptr : pool_copy_text(handle, vendor_text);
    ok = vendor != nullptr && read_vendor(handle, in, vendor);
    at += length;
  }
  mox_heap_free(contents);
  return ok;
}

const elf_object_attribute* elf_find_object_attribute(const mox* handle, const char* vendor, std::uint64_t tag) {
  for (const elf_object_attribute* a = elf_data(handle)->attributes; a != nullptr; a = a->next)
    if (a->tag == tag && std::strcmp(a->vendor, vendor) == 0) return a;
  return nullptr;
}

}  // namespace libmox
