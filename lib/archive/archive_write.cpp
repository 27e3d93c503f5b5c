// The archive writer: member headers, the long-name table and the members of an output archive.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/archive/archive_internal.h"
#include "lib/core/bytes.h"
#include "lib/core/error.h"
#include "lib/core/helpers.h"
#include "lib/core/recognise.h"
#include "support/paths.h"

namespace libmox {
namespace {

// Member data is copied in pieces of this size, so that a large member needs no large buffer.
constexpr std::uint64_t copy_piece = std::uint64_t{8} << 20;

// The traditional layout has no long-name table, so a whole path could not be read back from it.
const char* member_path(const mox* archive, const mox* member) {
  // A whole path goes into the header only when the full-path flag is set and the traditional
  // layout is not. In every other case the header gets the part of the name that path_basename
  // returns.
  if ((archive->flags & MOX_MEMBER_FULL_PATH) != 0 && (archive->flags & MOX_TRADITIONAL_LAYOUT) == 0)
    return member->file_name;
  return path_basename(member->file_name);
}

// Writes `text` into a header field of `width` bytes; false when it does not fit.
bool put_field(std::uint8_t* field, std::size_t width, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Formats into a 32-byte scratch buffer first, so a value wider than the field never reaches the
// header. The NUL is not copied, so the spaces fill_header put there stay as padding. Example: uid
// 1234567 is 7 characters, more than width 6, so it returns false and leaves the field untouched.
// Every width passed is at most 12, so a truncated 31-character result still counts as too long.
bool put_field(std::uint8_t* field, std::size_t width, const char* format, ...) {
  char text[32];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (length < 0 || static_cast<std::size_t>(length) > width) return false;
  std::memcpy(field, text, static_cast<std::size_t>(length));
  return true;
}

// Holds the values read from the member before its header is formatted; the target's header writer
// uses them.
struct member_status {
  std::uint64_t size;
  std::int64_t mtime;
  std::int64_t uid;
  std::int64_t gid;
  std::uint32_t mode;
};

// For an in-memory member only the size comes from mox_stat. The time is mox_current_time(0),
// owner and group are 0 and the mode is 0644. A file-backed member takes all of its values from
// the stat. A failed stat returns false and leaves `status` as it was.
bool status_of(mox* member, member_status& status) {
  mox_stat_info info{};
  if ((member->flags & MOX_IN_MEMORY) != 0) {
    if (mox_stat(member, &info) != 0) return false;
    status = {static_cast<std::uint64_t>(info.size), mox_current_time(0), 0, 0, 0644};
    return true;
  }
  if (mox_stat(member, &info) != 0) return false;
  status = {static_cast<std::uint64_t>(info.size), mox_current_time(info.mtime), info.uid, info.gid, info.mode};
  return true;
}

// Field starts are fixed: name 0, date 16, uid 28, gid 34, mode 40, size 48, terminator 58. The
// reproducible flag writes date, uid and gid as 0 and mode as 0644, so equal inputs give equal
// bytes.
bool fill_header(mox* archive, mox* member, std::uint8_t* header, const member_status& status) {
  std::memset(header, ' ', AR_HEADER_SIZE);
  archive->target->shorten_member_name(archive, member_path(archive, member), reinterpret_cast<char*>(header));
  const bool reproducible = (archive->flags & MOX_REPRODUCIBLE_OUTPUT) != 0;
  const long date = reproducible ? 0 : static_cast<long>(status.mtime);
  const long uid = reproducible ? 0 : static_cast<long>(status.uid);
  const long gid = reproducible ? 0 : static_cast<long>(status.gid);
  const unsigned long mode = reproducible ? 0644 : status.mode;
  // A value too wide for its field is written as 0, which is how readers take a blank field; a
  // blank one would make the member's status unreadable.
  if (!put_field(header + 16, 12, "%-12ld", date)) header[16] = '0';
  if (!put_field(header + 28, 6, "%ld", uid)) header[28] = '0';
  if (!put_field(header + 34, 6, "%ld", gid)) header[34] = '0';
  if (!put_field(header + 40, 8, "%-8lo", mode)) header[40] = '0';
  // Size gets no fallback: a wrong size would misplace every following member. The 10-digit field
  // holds at most 9999999999, and anything larger fails the whole header as too big.
  if (!put_field(header + 48, 10, "%-10llu", static_cast<unsigned long long>(status.size))) {
    mox_set_error(MOX_ERR_FILE_TOO_BIG);
    return false;
  }
  // The two bytes "`\n" end every header; readers check them before reading any field.
  header[58] = 0x60;
  header[59] = 0x0a;
  return true;
}

bool write_bytes(mox* archive, const void* bytes, std::uint64_t size) {
  return mox_write(bytes, size, archive) == static_cast<std::int64_t>(size);
}

// Reads from offset 0 in pieces of at most 8 MiB and stops at the first short read or write.
// Example: 20 MiB goes as 8, 8 and 4 MiB. An empty member still allocates 1 byte so the allocation
// is never for zero. The buffer is freed on every path.
bool copy_member_data(mox* archive, mox* member, std::uint64_t size) {
  if (mox_seek(member, 0, MOX_SEEK_SET) != 0) return false;
  const std::uint64_t piece = size < copy_piece ? size : copy_piece;
  auto* buffer = static_cast<std::uint8_t*>(mox_heap_alloc(piece == 0 ? 1 : piece));
  if (buffer == nullptr) return false;
  bool ok = true;
  for (std::uint64_t left = size; ok && left != 0;) {
    const std::uint64_t now = left < piece ? left : piece;
    ok = mox_read(buffer, now, member) == static_cast<std::int64_t>(now) && write_bytes(archive, buffer, now);
    left -= now;
  }
  mox_heap_free(buffer);
  return ok;
}

// An empty table writes nothing at all. The size field states the even length, so an odd table is
// followed by one '\n'. Example: 25 bytes of names give a field of 26 and one pad byte.
bool write_long_name_table(mox* archive, const char* table, std::uint64_t size, const char* name) {
  if (size == 0) return true;
  std::array<std::uint8_t, AR_HEADER_SIZE> header;
  std::memset(header.data(), ' ', header.size());
  std::memcpy(header.data(), name, std::strlen(name));
  const std::uint64_t padded = round_up_even(size);
  (void)put_field(header.data() + 48, 10, "%-10llu", static_cast<unsigned long long>(padded));
  header[58] = 0x60;
  header[59] = 0x0a;
  if (!write_bytes(archive, header.data(), header.size()) || !write_bytes(archive, table, size)) return false;
  return padded == size || write_bytes(archive, "\n", 1);
}

// A thin archive writes only the headers, since member data stays in the named files. Odd data is
// padded with '\n' so the next header starts on an even offset.
bool write_members(mox* archive) {
  for (mox* member = archive->first_written_member; member != nullptr; member = member->next_written_member) {
    const auto* data = static_cast<const mox_member_data*>(member->member_data);
    if (!write_bytes(archive, data->header, AR_HEADER_SIZE)) return false;
    if (archive->thin_archive != 0) continue;
    if (!copy_member_data(archive, member, data->parsed_size)) return false;
    if ((data->parsed_size & 1) != 0 && !write_bytes(archive, "\n", 1)) return false;
  }
  return true;
}

// Writable members are refused. A member that already carries member_data keeps its header. This
// must run before build_long_name_table, which rewrites the name fields inside these stored
// headers.
bool give_headers(mox* archive) {
  for (mox* member = archive->first_written_member; member != nullptr; member = member->next_written_member) {
    if (mox_is_writable(member)) {
      mox_set_error(MOX_ERR_INVALID_OPERATION);
      return false;
    }
    if (member->member_data == nullptr && !archive->target->write_member_header(archive, member)) return false;
  }
  return true;
}

// A symbol map is written only when the archive asks for one and at least one member is recognised
// as an object.
bool wants_map(mox* archive) {
  if (archive->has_symbol_map == 0) return false;
  for (mox* member = archive->first_written_member; member != nullptr; member = member->next_written_member)
    if (mox_recognise(member, MOX_FORMAT_OBJECT)) return true;
  return false;
}

}  // namespace

// In the traditional layout the name is cut to member_name_max. Otherwise a name that does not
// fit, or that holds '/', leaves the header's name blank for the long-name table. Example: "foo.o"
// with a 15-byte maximum becomes "foo.o" followed by the pad character at index 5.
void mox_dont_truncate_arname(mox* archive, const char* path, char* header) {
  const std::size_t name_max = archive->target->member_name_max;
  std::size_t length = std::strlen(path);
  if ((archive->flags & MOX_TRADITIONAL_LAYOUT) != 0 && length > name_max) length = name_max;
  // Readers end a header name at its first '/': such a name goes to the long-name table.
  if (!name_fits_header(archive, length) || std::memchr(path, '/', length) != nullptr) return;
  std::memcpy(header, path, length);
  if (length < name_max) header[length] = archive->target->member_pad_char;
}

// Any failure leaves member_data null, so give_headers will ask again on a later write.
bool archive_write_member_header(mox* archive, mox* member) {
  member_status status{};
  if (!status_of(member, status)) return false;
  std::array<std::uint8_t, AR_HEADER_SIZE> header;
  if (!fill_header(archive, member, header.data(), status)) return false;
  mox_member_data* data = new_member_data(header, status.size, 0);
  if (data == nullptr) return false;
  member->member_data = data;
  return true;
}

// The order of output is: magic at offset 0, the symbol map, the long-name table, then the
// members. Headers must exist before the table is built, because building it patches their name
// fields. A failed table build returns before anything is written; after that, the table is freed
// whatever happens.
bool archive_write(mox* archive) {
  if (!give_headers(archive)) return false;
  char* table = nullptr;
  mox_size_type table_size = 0;
  const char* table_name = nullptr;
  if (!archive->target->build_long_name_table(archive, &table, &table_size, &table_name)) return false;
  const char* magic = archive->thin_archive != 0 ? "!<thin>\n" : "!<arch>\n";
  bool ok = mox_seek(archive, 0, MOX_SEEK_SET) == 0 && write_bytes(archive, magic, AR_MAGIC_SIZE);
  // The map goes right behind the magic, so it is the archive's first member.
  if (ok && wants_map(archive)) ok = archive->target->write_symbol_map(archive);
  ok = ok && write_long_name_table(archive, table, table_size, table_name) && write_members(archive);
  mox_heap_free(table);
  return ok;
}

}  // namespace libmox
