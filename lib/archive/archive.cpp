// Archive recognition, member headers and member iteration; the core keeps the members open.
#include "lib/archive/archive.h"

#include <cstdlib>
#include <cstring>

#include "lib/archive/archive_internal.h"
#include "lib/core/bytes.h"
#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "lib/core/handle.h"
#include "lib/core/helpers.h"
#include "lib/core/members.h"
#include "lib/core/recognise.h"

namespace libmox {
namespace {

// Both aliases index ar_magics, whose first entry is the normal magic and second the thin one;
// archive_recognise compares the bytes it reads against both.
constexpr const mox_archive_magic& normal_magic = ar_magics[0];
constexpr const mox_archive_magic& thin_magic = ar_magics[1];
static_assert(normal_magic.size() == AR_MAGIC_SIZE);
// The two bytes that must close every member header at AR_TERMINATOR_OFFSET;
// read_member_header_with reports a header without them, or without the caller's alternative, as a
// malformed archive.
constexpr std::array<std::uint8_t, 2> header_terminator = {0x60, 0x0a};

// finish_member copies these flags from the archive to each member it opens, so a member is read
// with the archive's compression settings.
constexpr mox_flagword inherited_compression_flags = MOX_COMPRESS | MOX_DECOMPRESS | MOX_COMPRESS_ELF_FORMAT;

// The size field is decimal and a sign is refused; nothing here means the header is malformed.
std::optional<std::uint64_t> parse_size_field(ar_header raw) {
  const std::optional<ar_number> size = parse_ar_number(ar_field_of(raw, AR_SIZE_FIELD), 10, ar_sign::refused);
  if (!size) return std::nullopt;
  return static_cast<std::uint64_t>(size->value);
}

// Stop characters are tried in turn, not by position: a NUL anywhere wins, else the first '/',
// else the first space. For the field "a b/" with no NUL the name is "a b" (length 3), copied into
// a room of 4 bytes with its NUL. A field with none of the three uses all name_max bytes.
mox_member_data* plain_name_member(ar_header raw, std::uint64_t size, std::size_t name_max) {
  const auto* name = reinterpret_cast<const char*>(raw.data());
  std::size_t length = name_max;
  for (char stop : {'\0', '/', ' '}) {
    const void* found = std::memchr(name, stop, name_max);
    if (found != nullptr) {
      length = static_cast<std::size_t>(static_cast<const char*>(found) - name);
      break;
    }
  }
  mox_member_data* data = new_member_data(raw, size, length + 1);
  if (data == nullptr) return nullptr;
  char* room = member_name_room(data);
  std::memcpy(room, name, length);
  room[length] = '\0';
  return data;
}

// The block gets no name room, since resolve_long_name points the name into the long-name table;
// the block is freed when the reference cannot be resolved.
mox_member_data* long_name_member(mox* archive, ar_header raw, std::uint64_t size) {
  mox_member_data* data = new_member_data(raw, size, 0);
  if (data == nullptr) return nullptr;
  if (resolve_long_name(archive, raw, data)) return data;
  mox_heap_free(data);
  return nullptr;
}

// The caller has handed `data` over, so it is freed here when no member handle can be made.
mox* new_window_member(mox* archive, mox_member_data* data) {
  mox* member = _mox_new_member_handle(archive);
  if (member == nullptr) mox_heap_free(data);
  return member;
}

// Header position, data position and name of a member, then its cache entry.
mox* finish_member(mox* archive, mox* member, mox_member_data* data, std::uint64_t position, std::uint64_t header_end) {
  // In a normal archive the member's bytes start right behind its header and the handle takes the
  // member's name; thin members are left to open_thin_member for both.
  member->header_end = header_end;
  member->member_data = data;
  bool ok = true;
  if (archive->thin_archive == 0) {
    member->base_offset = header_end;
    ok = mox_set_file_name(member, data->file_name) != nullptr;
  }
  member->flags |= archive->flags & inherited_compression_flags;
  // With no_member_cache set the member is returned uncached, which check_first_member relies on
  // for its throwaway look at the first member.
  if (ok && (archive->no_member_cache != 0 || _mox_cache_member(archive, member, position))) return member;
  data->parent_cache = nullptr;
  (void)mox_close(member);
  return nullptr;
}

// An archive that names objects of another target as its first member is only a fallback match.
void check_first_member(mox* archive) {
  // Only an archive whose target was taken by default and that has a symbol map is checked. The
  // first member is opened uncached, the old no_member_cache value is restored, and the error ends
  // as WRONG_MEMBER_FORMAT when the member is an object of another target, else NONE. When no
  // first member opens, its error stays.
  if (archive->target_by_default == 0 || archive->has_symbol_map == 0) return;
  mox* nested_before = archive->nested_archives;
  const unsigned no_cache = archive->no_member_cache;
  archive->no_member_cache = 1;
  mox* first = mox_archive_next_member(archive, nullptr);
  archive->no_member_cache = no_cache;
  if (first != nullptr) {
    first->target_by_default = 0;
    const bool other_target = mox_recognise(first, MOX_FORMAT_OBJECT) && first->target != archive->target;
    (void)mox_close(first);
    mox_set_error(other_target ? MOX_ERR_WRONG_MEMBER_FORMAT : MOX_ERR_NONE);
  }
  // Nested archives opened during the check, those added after nested_before, are closed again.
  _mox_close_nested_archives_until(archive, nested_before);
}

// A system-call error stays as reported; every other failure becomes MOX_ERR_WRONG_FORMAT.
void refuse_unless_system_error() {
  if (mox_get_error() != MOX_ERR_SYSTEM_CALL) mox_set_error(MOX_ERR_WRONG_FORMAT);
}

// A map or long-name table too large for the memory left is no verdict on the file either.
void refuse_unless_system_or_memory_error() {
  if (mox_get_error() != MOX_ERR_NO_MEMORY) refuse_unless_system_error();
}

}  // namespace

// One block holds the record, then a copy of the header at data + 1, then the name room behind it.
// A name_room so large that the sum would overflow fails as no memory. With a name_room of 0
// nothing is written to the room, and file_name still points there until the caller sets it.
mox_member_data* new_member_data(ar_header raw, std::uint64_t parsed_size, std::uint64_t name_room) {
  constexpr std::uint64_t fixed = sizeof(mox_member_data) + AR_HEADER_SIZE;
  if (name_room > UINT64_MAX - fixed) {
    mox_set_error(MOX_ERR_NO_MEMORY);
    return nullptr;
  }
  std::uint64_t block_size = 0;
  auto* data = static_cast<mox_member_data*>(_mox_member_record_block(fixed + name_room, block_size));
  if (data == nullptr) return nullptr;
  *data = {};
  data->block_size = block_size;
  auto* header = reinterpret_cast<std::uint8_t*>(data + 1);
  std::memcpy(header, raw.data(), AR_HEADER_SIZE);
  data->header = header;
  data->parsed_size = parsed_size;
  data->file_name = member_name_room(data);
  if (name_room != 0) member_name_room(data)[0] = '\0';
  return data;
}

mox_member_data* read_member_header_with(mox* archive, const std::uint8_t* alternative_terminator) {
  std::array<std::uint8_t, AR_HEADER_SIZE> bytes;
  // A short read is the normal end of the archive, so it becomes NO_MORE_MEMBERS unless the read
  // itself failed.
  if (mox_read(bytes.data(), bytes.size(), archive) != static_cast<std::int64_t>(bytes.size())) {
    if (mox_get_error() != MOX_ERR_SYSTEM_CALL) mox_set_error(MOX_ERR_NO_MORE_MEMBERS);
    return nullptr;
  }
  const ar_header raw(bytes);
  const auto* end = raw.data() + AR_TERMINATOR_OFFSET;
  const bool terminated = std::memcmp(end, header_terminator.data(), 2) == 0 ||
                          (alternative_terminator != nullptr && std::memcmp(end, alternative_terminator, 2) == 0);
  const std::optional<std::uint64_t> size = terminated ? parse_size_field(raw) : std::nullopt;
  if (!size) {
    mox_set_error(MOX_ERR_MALFORMED_ARCHIVE);
    return nullptr;
  }
  // Long-name references are checked first, then BSD "#1/" names; anything else is a name held in
  // the field itself.
  if (is_long_name_reference(archive, raw)) return long_name_member(archive, raw, *size);
  if (is_bsd_name(raw.data())) return read_bsd_name(archive, raw, *size);
  return plain_name_member(raw, *size, archive->target->member_name_max);
}

void* archive_read_member_header(mox* archive) { return read_member_header_with(archive, nullptr); }

bool archive_create_data(mox* archive) {
  auto* data = pool_new<mox_archive_data>(archive);
  if (data == nullptr) return false;
  archive->format_data = data;
  return true;
}

mox_cleanup_fn archive_recognise(mox* archive) {
  std::array<char, AR_MAGIC_SIZE> magic;
  if (mox_read(magic.data(), magic.size(), archive) != static_cast<std::int64_t>(magic.size())) {
    refuse_unless_system_error();
    return nullptr;
  }
  // thin_archive is set before the magic check and stays set only when the magic was the thin one.
  archive->thin_archive = magic == thin_magic ? 1 : 0;
  if (magic != thin_magic && magic != normal_magic) {
    mox_set_error(MOX_ERR_WRONG_FORMAT);
    return nullptr;
  }
  if (!archive_create_data(archive)) return nullptr;
  auto* data = archive_data_of(archive);
  data->first_member_position = AR_MAGIC_SIZE;
  // When either table cannot be read, the private record is detached and released, so the handle
  // keeps no half-built archive state.
  if (!archive->target->read_symbol_map(archive) || !archive->target->read_long_name_table(archive)) {
    refuse_unless_system_or_memory_error();
    archive->format_data = nullptr;
    mox_release(archive, data);
    return nullptr;
  }
  // check_first_member may leave WRONG_MEMBER_FORMAT set while recognition still succeeds.
  check_first_member(archive);
  return generic_noop_cleanup;
}

mox* mox_archive_next_member(mox* archive, mox* previous) {
  if (archive->format != MOX_FORMAT_ARCHIVE || archive->direction == MOX_DIR_WRITE) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return nullptr;
  }
  return archive->target->next_member(archive, previous);
}

bool mox_map_over_members(mox* archive, mox_member_visit_fn visit, void* arg) {
  mox* previous = nullptr;
  // The previous member is closed only after the next one is found, because finding it needs the
  // previous member's header_end and size.
  while (mox* member = mox_archive_walk_next(archive, previous)) {
    if (previous != nullptr) (void)mox_close(previous);
    visit(member, arg);
    previous = member;
  }
  // Closing the last member may set an error of its own; the walk's reason for stopping stands.
  const mox_error stopped_by = mox_get_error();
  if (previous != nullptr) (void)mox_close(previous);
  _mox_restore_error(stopped_by);
  // Success means the walk ran out of members; any other stopping error makes the result false.
  return stopped_by == MOX_ERR_NO_MORE_MEMBERS;
}

mox* archive_next_member(mox* archive, mox* previous) {
  const mox_archive_data* data = archive_data_of(archive);
  if (data == nullptr || (previous != nullptr && previous->member_data == nullptr)) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return nullptr;
  }
  std::uint64_t position = data->first_member_position;
  if (previous != nullptr) {
    position = previous->header_end;
    if (archive->thin_archive == 0) {
      const auto* member = static_cast<const mox_member_data*>(previous->member_data);
      // Member data is padded to an even position. For a header_end of 68 and a size of 5 the next
      // header is at 74. Thin archives hold no member data, so their next header lies right at
      // header_end.
      const std::uint64_t next = round_up_even(position + member->parsed_size);
      // A sum that wrapped past the top of the 64-bit range lands below the start, which marks the
      // size as impossible.
      if (next < position) {
        mox_set_error(MOX_ERR_MALFORMED_ARCHIVE);
        return nullptr;
      }
      position = next;
    }
  }
  return mox_archive_member_at(archive, position, nullptr);
}

mox* mox_archive_member_at(mox* archive, std::uint64_t position, const mox_link_info* link) {
  if (archive->format != MOX_FORMAT_ARCHIVE || archive_data_of(archive) == nullptr) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return nullptr;
  }
  // A cached member is handed back again, with its hide_symbols refreshed from the archive.
  if (mox* member = _mox_cached_member(archive, position)) {
    member->hide_symbols = archive->hide_symbols;
    return member;
  }
  // A position no file offset can reach fails as a seek to it would.
  if (position > static_cast<std::uint64_t>(INT64_MAX)) {
    mox_set_error(MOX_ERR_FILE_TRUNCATED);
    return nullptr;
  }
  if (mox_seek(archive, static_cast<std::int64_t>(position), MOX_SEEK_SET) != 0) return nullptr;
  auto* data = static_cast<mox_member_data*>(archive->target->read_member_header(archive));
  if (data == nullptr) return nullptr;
  // The header reader has just consumed the header and any BSD 4.4 name behind it.
  const std::uint64_t header_end = position + AR_HEADER_SIZE + data->extra_size;
  bool finished = false;
  mox* member = archive->thin_archive != 0 ? open_thin_member(archive, data, header_end, link, finished)
                                           : new_window_member(archive, data);
  // When open_thin_member opened a member of a nested archive, it has already finished and cached
  // that member, so it is returned as it is.
  if (member == nullptr || finished) return member;
  return finish_member(archive, member, data, position, header_end);
}

mox* archive_member_at_index(mox* archive, std::uint64_t index) {
  const mox_archive_data* data = archive_data_of(archive);
  if (data == nullptr || index >= data->map_entry_count) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return nullptr;
  }
  // The cast is lossless because index is already below the 32-bit map_entry_count.
  return mox_archive_member_at(archive, archive_map_position(archive, static_cast<std::uint32_t>(index)), nullptr);
}

bool mox_archive_add_member(mox* archive, mox* member) {
  if (!mox_is_writable(archive) || archive->format != MOX_FORMAT_ARCHIVE || member == archive) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return false;
  }
  // The list is walked to its end on each call, so members are written in the order they were
  // added.
  mox** link = &archive->first_written_member;
  while (*link != nullptr) link = &(*link)->next_written_member;
  *link = member;
  member->next_written_member = nullptr;
  return true;
}

}  // namespace libmox
