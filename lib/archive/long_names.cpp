// Long member names (the "//" and "ARFILENAMES/" tables, BSD 4.4 names) and the members of
// thin archives: external files and members of nested archives.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/archive/archive_internal.h"
#include "lib/core/bytes.h"
#include "lib/core/error.h"
#include "lib/core/helpers.h"
#include "lib/core/recognise.h"
#include "support/paths.h"

namespace libmox {
namespace {

constexpr char sysv_table_name[] = "//              ";
constexpr char bsd_table_name[] = "ARFILENAMES/    ";
static_assert(sizeof sysv_table_name == AR_NAME_SIZE + 1 && sizeof bsd_table_name == AR_NAME_SIZE + 1);

// Thin archives may name one another; past this depth a chain of them is taken for a loop.
constexpr unsigned max_nesting_depth = 8;

// Line feeds end names; "/\n" is the System V ending. Paths written on Windows keep backslashes.
// The table of a large archive holds a name for most of its members, so both passes look for
// their character with memchr instead of testing every byte; backslashes go first, so that a
// backslash in front of a line feed ends the name as a slash there would.
void split_long_names(char* text, std::uint64_t size) {
  char* const end = text + size;
  for (char* c = text; (c = static_cast<char*>(std::memchr(c, '\\', static_cast<std::size_t>(end - c)))); ++c)
    *c = '/';
  for (char* c = text; (c = static_cast<char*>(std::memchr(c, '\n', static_cast<std::size_t>(end - c)))); ++c) {
    if (c > text && c[-1] == '/')
      c[-1] = '\0';
    else
      *c = '\0';
  }
}

// Long-name numbers are read as the C string-to-long conversion reads them: white space skipped,
// the digits taken wherever they end, also past the name field: the writer puts a nested member's
// position behind the offset and ':', and a long position runs on into the date field. The
// header's terminator, checked before any name is read, stops every number.
std::optional<ar_number> header_number(ar_header raw, std::size_t from) {
  const std::optional<ar_number> number = parse_ar_number(raw.subspan(from), 10, ar_sign::accepted);
  if (!number) return std::nullopt;
  return ar_number{number->value, from + number->end};
}

bool is_absolute_path(const char* path) {
  return path[0] == '/' || path[0] == '\\' || (path[0] != '\0' && path[1] == ':');
}

// The entry's path relative to the thin archive's directory, in the archive's pool.
const char* thin_member_path(mox* archive, const char* name) {
  const std::size_t directory = is_absolute_path(name) ? 0 : path_basename(archive->file_name) - archive->file_name;
  const std::size_t length = std::strlen(name);
  auto* path = static_cast<char*>(mox_alloc(archive, directory + length + 1));
  if (path == nullptr) return nullptr;
  std::memcpy(path, archive->file_name, directory);
  std::memcpy(path + directory, name, length + 1);
  return path;
}

// An archive that would contain itself, by any chain of thin archives, makes the walk endless.
bool names_a_containing_archive(const mox* archive, const char* path) {
  unsigned depth = 0;
  for (const mox* a = archive; a != nullptr; a = a->containing_archive, ++depth)
    if (depth >= max_nesting_depth || path_compare(path, a->file_name) == 0) return true;
  return false;
}

const char* target_name_for(const mox* archive) {
  return archive->target_by_default != 0 ? nullptr : archive->target->name;
}

mox* find_or_open_nested(mox* archive, const char* path) {
  for (mox* nested = archive->nested_archives; nested != nullptr; nested = nested->next_written_member)
    if (path_compare(path, nested->file_name) == 0) return nested;
  mox* nested = _mox_open_read_ordinary(path, target_name_for(archive));
  if (nested == nullptr) return nullptr;
  nested->plugin_output = archive->plugin_output;
  nested->hide_symbols = archive->hide_symbols;
  nested->containing_archive = archive;
  nested->next_written_member = archive->nested_archives;
  archive->nested_archives = nested;
  return nested;
}

mox* nested_member(mox* archive, mox_member_data* data, std::uint64_t header_end, const mox_link_info* link) {
  const auto origin = static_cast<std::uint64_t>(data->origin);
  const char* path = thin_member_path(archive, data->file_name);
  mox_heap_free(data);
  if (path == nullptr) return nullptr;
  if (names_a_containing_archive(archive, path)) {
    mox_set_error(MOX_ERR_MALFORMED_ARCHIVE);
    return nullptr;
  }
  mox* nested = find_or_open_nested(archive, path);
  if (nested == nullptr || !mox_recognise(nested, MOX_FORMAT_ARCHIVE)) return nullptr;
  mox* member = mox_archive_member_at(nested, origin, link);
  if (member == nullptr) return nullptr;
  member->header_end = header_end;
  member->flags |= archive->flags & (MOX_COMPRESS | MOX_DECOMPRESS | MOX_COMPRESS_ELF_FORMAT);
  return member;
}

mox* external_member(mox* archive, mox_member_data* data, const mox_link_info* link) {
  const char* path = thin_member_path(archive, data->file_name);
  if (path == nullptr) {
    mox_heap_free(data);
    return nullptr;
  }
  mox_set_error(MOX_ERR_NONE);
  mox* member = _mox_open_read_ordinary(path, target_name_for(archive));
  if (member == nullptr) {
    if (mox_get_error() == MOX_ERR_NONE)
      mox_set_error(MOX_ERR_MALFORMED_ARCHIVE);
    else if (mox_get_error() == MOX_ERR_SYSTEM_CALL && link != nullptr && link->message != nullptr)
      link->message("%F%P: %pB(%s): error opening thin archive member: %E\n", archive, path);
    mox_heap_free(data);
    return nullptr;
  }
  member->plugin_output = archive->plugin_output;
  member->hide_symbols = archive->hide_symbols;
  member->containing_archive = archive;
  return member;
}

// The normal archive a member was read from, if any. A thin archive cannot name such a member as
// a file of its own: it names the archive and the member's header position in it.
const mox* source_archive(const mox* member) {
  const mox* container = member->containing_archive;
  if (container == nullptr || container->thin_archive != 0 || member->member_data == nullptr) return nullptr;
  return container;
}

std::uint64_t source_header_position(const mox* member) {
  const auto* data = static_cast<const mox_member_data*>(member->member_data);
  return member->base_offset - AR_HEADER_SIZE - data->extra_size;
}

bool contains_slash(const char* name) { return std::strchr(name, '/') != nullptr; }

const char* written_name(const mox* archive, const mox* member) {
  if (archive->thin_archive != 0) {
    const mox* source = source_archive(member);
    return source != nullptr ? source->file_name : member->file_name;
  }
  if ((archive->flags & MOX_MEMBER_FULL_PATH) != 0 && (archive->flags & MOX_TRADITIONAL_LAYOUT) == 0)
    return member->file_name;
  return path_basename(member->file_name);
}

// Consecutive members of one source archive share that archive's table entry.
bool shares_entry(const mox* archive, const mox* previous, const mox* member) {
  if (archive->thin_archive == 0 || previous == nullptr) return false;
  const mox* source = source_archive(member);
  return source != nullptr && source == source_archive(previous);
}

// Thin archives name their members relative to the archive's own directory: the common leading
// directories are dropped and one "../" stands for each remaining directory of the archive.
std::string_view relative_prefix(const char* archive_path, const char* path, unsigned& ups) {
  ups = 0;
  if (is_absolute_path(path) || is_absolute_path(archive_path)) return {};
  const std::string_view directory(archive_path, path_basename(archive_path) - archive_path);
  std::size_t common = 0;
  for (std::size_t i = 0; i < directory.size() && path[i] == directory[i]; ++i)
    if (directory[i] == '/' || directory[i] == '\\') common = i + 1;
  for (std::size_t i = common; i < directory.size(); ++i)
    if (directory[i] == '/' || directory[i] == '\\') ++ups;
  return {path, common};
}

// Room needed for one member's table entry, or 0 when its name goes into the header. Every reader
// ends a header name at its first '/', so a name holding one must go to the table.
std::uint64_t table_entry_size(const mox* archive, const mox* previous, const mox* member) {
  if (shares_entry(archive, previous, member)) return 0;
  const char* name = written_name(archive, member);
  if (archive->thin_archive == 0) {
    const std::size_t length = std::strlen(name);
    if ((archive->flags & MOX_TRADITIONAL_LAYOUT) != 0) return 0;
    return name_fits_header(archive, length) && !contains_slash(name) ? 0 : length + 2;
  }
  unsigned ups = 0;
  const std::string_view dropped = relative_prefix(archive->file_name, name, ups);
  return 3 * ups + std::strlen(name) - dropped.size() + 2;
}

char* append_table_entry(const mox* archive, const mox* member, char* out) {
  const char* name = written_name(archive, member);
  if (archive->thin_archive != 0) {
    unsigned ups = 0;
    name += relative_prefix(archive->file_name, name, ups).size();
    for (; ups != 0; --ups, out += 3) std::memcpy(out, "../", 3);
  }
  const std::size_t length = std::strlen(name);
  std::memcpy(out, name, length);
  out[length] = '/';
  out[length + 1] = '\n';
  return out + length + 2;
}

// A member of a source archive is written "/OFFSET:POSITION". A position with more digits than the
// name field holds runs on into the date field, which readers convert past the name field's end;
// the date is then blanked so that its digits do not join the position's.
bool point_header_at(const mox* archive, mox* member, std::uint64_t offset) {
  auto* header = reinterpret_cast<std::uint8_t*>(static_cast<mox_member_data*>(member->member_data) + 1);
  char text[AR_NAME_SIZE + AR_DATE_WIDTH + 1];
  const char pad = archive->target->member_pad_char;
  const auto table_offset = static_cast<long>(offset);
  const int length = archive->thin_archive != 0 && source_archive(member) != nullptr
                         ? std::snprintf(text, sizeof text, "%c%-ld:%-ld", pad, table_offset,
                                         static_cast<long>(source_header_position(member)))
                         : std::snprintf(text, sizeof text, "%c%-ld", pad, table_offset);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof text) {
    mox_set_error(MOX_ERR_FILE_TOO_BIG);
    return false;
  }
  const auto used = static_cast<std::size_t>(length);
  std::memset(header, ' ', used > AR_NAME_SIZE ? AR_NAME_SIZE + AR_DATE_WIDTH : AR_NAME_SIZE);
  std::memcpy(header, text, used);
  return true;
}

}  // namespace

bool archive_build_long_name_table(mox* archive, char** table, mox_size_type* size, const char** name) {
  *table = nullptr;
  *size = 0;
  *name = "//";
  std::uint64_t total = 0;
  const mox* previous = nullptr;
  for (const mox* m = archive->first_written_member; m != nullptr; previous = m, m = m->next_written_member)
    total += table_entry_size(archive, previous, m);
  if (total == 0) return true;
  auto* text = static_cast<char*>(mox_heap_alloc(total));
  if (text == nullptr) return false;
  char* out = text;
  std::uint64_t entry = 0;
  previous = nullptr;
  for (mox* m = archive->first_written_member; m != nullptr; previous = m, m = m->next_written_member) {
    const bool shared = shares_entry(archive, previous, m);
    if (!shared && table_entry_size(archive, previous, m) == 0) continue;
    if (!shared) entry = static_cast<std::uint64_t>(out - text);
    if (!point_header_at(archive, m, entry)) {
      mox_heap_free(text);
      return false;
    }
    if (!shared) out = append_table_entry(archive, m, out);
  }
  *table = text;
  *size = total;
  return true;
}

namespace {

// Reads the table's data into the archive's pool and splits it into names.
bool load_long_names(mox* archive, mox_archive_data* data) {
  const std::uint64_t size = data->long_names_size;
  if (mox_seek(archive, static_cast<std::int64_t>(data->long_names_position), MOX_SEEK_SET) != 0) return false;
  auto* text = static_cast<char*>(mox_alloc(archive, size + 1));
  if (text == nullptr) return false;
  if (mox_read(text, size, archive) != static_cast<std::int64_t>(size)) {
    if (mox_get_error() != MOX_ERR_SYSTEM_CALL) mox_set_error(MOX_ERR_MALFORMED_ARCHIVE);
    mox_release(archive, text);
    return false;
  }
  text[size] = '\0';
  split_long_names(text, size);
  data->long_names = text;
  return true;
}

// The table is read at its first use, not while the archive is recognised: every candidate
// target reads the archive in turn, and the first one's state is kept while the others try, so
// a table read by each would be held twice. A table the file cannot hold is refused at once all
// the same; only where the file's size is unknown is it read now to find that out. An empty table
// costs nothing to hold and is read now too: in an archive member a read that starts at the
// member's end fails even for no bytes, and only the read tells.
bool keep_table_for_later(mox* archive, mox_archive_data* data, std::uint64_t position, std::uint64_t size) {
  data->long_names_position = position;
  data->long_names_size = size;
  const std::uint64_t limit = mox_file_size_limit(archive);
  if (limit == 0 || size == 0) return load_long_names(archive, data);
  if (range_fits(position, size, limit)) return true;
  mox_set_error(MOX_ERR_MALFORMED_ARCHIVE);
  return false;
}

// The table's first use reads it; the archive's position, just behind the header, is kept.
bool long_names_loaded(mox* archive, mox_archive_data* data) {
  if (data->long_names != nullptr) return true;
  const std::int64_t resume = mox_tell(archive);
  return load_long_names(archive, data) && mox_seek(archive, resume, MOX_SEEK_SET) == 0;
}

void forget_table(mox_archive_data* data) {
  data->long_names = nullptr;
  data->long_names_size = 0;
  data->long_names_position = 0;
}

}  // namespace

bool archive_read_long_name_table(mox* archive) {
  mox_archive_data* data = archive_data_of(archive);
  const auto first = static_cast<std::int64_t>(data->first_member_position);
  forget_table(data);
  if (mox_seek(archive, first, MOX_SEEK_SET) != 0) return false;
  char name[AR_NAME_SIZE];
  if (mox_read(name, sizeof name, archive) != static_cast<std::int64_t>(sizeof name)) return true;
  if (mox_seek(archive, first, MOX_SEEK_SET) != 0) return false;
  if (std::memcmp(name, sysv_table_name, AR_NAME_SIZE) != 0 && std::memcmp(name, bsd_table_name, AR_NAME_SIZE) != 0)
    return true;
  auto* header = static_cast<mox_member_data*>(archive->target->read_member_header(archive));
  if (header == nullptr) return false;
  const std::uint64_t size = header->parsed_size;
  mox_heap_free(header);
  const std::uint64_t limit = mox_file_size_limit(archive);
  if (size == UINT64_MAX || (limit != 0 && size > limit)) {
    mox_set_error(MOX_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  const std::uint64_t position = static_cast<std::uint64_t>(first) + AR_HEADER_SIZE;
  if (!keep_table_for_later(archive, data, position, size)) {
    forget_table(data);
    return false;
  }
  data->first_member_position = round_up_even(position + size);
  return true;
}

bool is_long_name_reference(const mox* archive, ar_header raw) {
  const mox_archive_data* data = archive_data_of(archive);
  if (data == nullptr || (data->long_names == nullptr && data->long_names_position == 0)) return false;
  if (raw[0] == '/') return true;
  const std::size_t name_max = archive->target->member_name_max;
  return raw[0] == ' ' && std::memchr(raw.data(), '/', name_max) == nullptr;
}

bool resolve_long_name(mox* archive, ar_header raw, mox_member_data* data) {
  mox_archive_data* archive_data = archive_data_of(archive);
  const std::optional<ar_number> reference = header_number(raw, 1);
  if (!reference || static_cast<std::uint32_t>(reference->value) >= archive_data->long_names_size) {
    mox_set_error(MOX_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  const auto offset = static_cast<std::uint32_t>(reference->value);
  data->origin = 0;
  if (archive->thin_archive != 0 && reference->end < AR_HEADER_SIZE && raw[reference->end] == ':') {
    const std::optional<ar_number> origin = header_number(raw, reference->end + 1);
    if (!origin) {
      mox_set_error(MOX_ERR_MALFORMED_ARCHIVE);
      return false;
    }
    data->origin = static_cast<std::uint64_t>(origin->value);
  }
  if (!long_names_loaded(archive, archive_data)) return false;
  data->file_name = archive_data->long_names + offset;
  return true;
}

bool is_bsd_name(const std::uint8_t* name_field) {
  const std::uint8_t* raw = name_field;
  return raw[0] == '#' && raw[1] == '1' && raw[2] == '/' && raw[3] >= '0' && raw[3] <= '9';
}

mox_member_data* read_bsd_name(mox* archive, ar_header raw, std::uint64_t size) {
  // The name field starts "#1/" and a digit, so there is a length to read.
  const auto length =
      static_cast<std::uint64_t>(parse_ar_number(raw.subspan(3, AR_NAME_SIZE - 3), 10, ar_sign::refused)->value);
  const std::uint64_t limit = mox_file_size_limit(archive);
  if (length > size || (limit != 0 && length > limit)) {
    mox_set_error(MOX_ERR_MALFORMED_ARCHIVE);
    return nullptr;
  }
  mox_member_data* data = new_member_data(raw, size - length, length + 1);
  if (data == nullptr) return nullptr;
  data->extra_size = length;
  char* name = member_name_room(data);
  if (mox_read(name, length, archive) != static_cast<std::int64_t>(length)) {
    if (mox_get_error() != MOX_ERR_SYSTEM_CALL) mox_set_error(MOX_ERR_NO_MORE_MEMBERS);
    mox_heap_free(data);
    return nullptr;
  }
  name[length] = '\0';
  return data;
}

mox* open_thin_member(mox* archive, mox_member_data* data, std::uint64_t header_end, const mox_link_info* link,
                      bool& finished) {
  finished = static_cast<std::int64_t>(data->origin) > 0;
  if (finished) return nested_member(archive, data, header_end, link);
  return external_member(archive, data, link);
}

}  // namespace libmox
