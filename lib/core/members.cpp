// Archive members' lifetime. It lives in the core because any handle, whatever its target, may be
// an archive member, and every handle is released the same way at close; the archive reader only
// finds, reads and opens members.
#include "lib/core/members.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>

#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "lib/core/handle.h"
#include "lib/core/helpers.h"
#include "support/open_hash.h"

namespace libmox {
namespace {

// Most archives are walked once from the front, so the cache starts small.
constexpr std::size_t member_cache_initial_size = 16;

// The cache's entries are the members' records: their key is the header position.
std::uint32_t hash_cache_entry(const void* entry) {
  return static_cast<std::uint32_t>(static_cast<const mox_member_data*>(entry)->key);
}

bool equal_cache_entries(const void* stored, const void* probe) {
  return static_cast<const mox_member_data*>(stored)->key == static_cast<const mox_member_data*>(probe)->key;
}

void* allocate_zeroed_slots(std::size_t count, std::size_t size) {
  if (size != 0 && count > UINT64_MAX / size) return nullptr;
  return mox_heap_alloc_zeroed(count * size);
}

mox_member_data* member_record(const mox* member) { return static_cast<mox_member_data*>(member->member_data); }

// Removes exactly the closing member's entry: a replaced entry belongs to another handle.
void forget_member(mox* member) {
  mox_member_data* data = member_record(member);
  if (data == nullptr || data->parent_cache == nullptr) return;
  open_hash_table* cache = data->parent_cache;
  data->parent_cache = nullptr;
  mox_member_data probe{};
  probe.key = data->key;
  void** slot = oht_find_slot(cache, &probe, false);
  if (slot == nullptr) return;
  const auto* entry = static_cast<const mox_member_data*>(*slot);
  MOX_ASSERT(entry->member == member);
  if (entry->member == member) oht_clear_slot(cache, slot);
}

bool close_cached_member(void** slot, void* /*arg*/) {
  mox* member = static_cast<mox_member_data*>(*slot)->member;
  // The whole table goes next; the member need not take its entry out.
  member_record(member)->parent_cache = nullptr;
  (void)mox_close(member);
  return true;
}

void release_read_side(mox* archive) {
  _mox_close_nested_archives_until(archive, nullptr);
  if (archive->member_cache != nullptr) {
    oht_traverse_noresize(archive->member_cache, close_cached_member, nullptr);
    oht_delete(archive->member_cache);
    archive->member_cache = nullptr;
  }
  if (archive->plugin_descriptor > 0) {
    ::close(archive->plugin_descriptor);
    archive->plugin_descriptor = -1;
  }
}

void close_written_members(mox* archive) {
  mox* member = archive->first_written_member;
  archive->first_written_member = nullptr;
  while (member != nullptr) {
    mox* next = member->next_written_member;
    (void)mox_close(member);
    member = next;
  }
}

}  // namespace

mox* _mox_cached_member(const mox* archive, std::uint64_t position) {
  if (archive->member_cache == nullptr) return nullptr;
  mox_member_data probe{};
  probe.key = static_cast<std::int64_t>(position);
  const auto* entry = static_cast<const mox_member_data*>(oht_find(archive->member_cache, &probe));
  return entry != nullptr ? entry->member : nullptr;
}

bool _mox_cache_member(mox* archive, mox* member, std::uint64_t position) {
  if (archive->member_cache == nullptr) {
    archive->member_cache = oht_create(member_cache_initial_size, hash_cache_entry, equal_cache_entries, nullptr,
                                       allocate_zeroed_slots, mox_heap_free);
    if (archive->member_cache == nullptr) {
      mox_set_error(MOX_ERR_NO_MEMORY);
      return false;
    }
  }
  mox_member_data* data = member_record(member);
  data->key = static_cast<std::int64_t>(position);
  data->member = member;
  void** slot = oht_find_slot(archive->member_cache, data, true);
  if (slot == nullptr) {
    mox_set_error(MOX_ERR_NO_MEMORY);
    return false;
  }
  *slot = data;
  data->parent_cache = archive->member_cache;
  return true;
}

void _mox_close_nested_archives_until(mox* archive, mox* keep) {
  while (archive->nested_archives != nullptr && archive->nested_archives != keep) {
    mox* nested = archive->nested_archives;
    archive->nested_archives = nested->next_written_member;
    nested->next_written_member = nullptr;
    (void)mox_close(nested);
  }
}

bool _mox_release_members(mox* handle) {
  if (handle->format == MOX_FORMAT_ARCHIVE) {
    if (mox_is_writable(handle)) close_written_members(handle);
    if (mox_is_readable(handle)) release_read_side(handle);
  }
  forget_member(handle);
  return true;
}

std::optional<ar_number> parse_ar_number(std::span<const std::uint8_t> text, int base, ar_sign sign) {
  const auto* first = reinterpret_cast<const char*>(text.data());
  const char* last = first + text.size();
  const char* at = first;
  while (at != last && (*at == ' ' || (*at >= '\t' && *at <= '\r'))) ++at;
  if (sign == ar_sign::refused && at != last && (*at == '-' || *at == '+')) return std::nullopt;
  // std::from_chars takes a minus but no plus, and a plus may not be followed by a minus.
  if (at != last && *at == '+') {
    ++at;
    if (at != last && *at == '-') return std::nullopt;
  }
  // Nearly every field is a few digits and spaces, and a walk reads two of them per member: those
  // are added up here, as the general conversion costs several times as much. Signs, long runs
  // that might not fit and anything else go to the conversion.
  constexpr std::ptrdiff_t quick_digits = 18;
  // One unsigned comparison: characters below '0' wrap round to large values.
  const auto is_digit = [base](char c) { return static_cast<unsigned>(c - '0') < static_cast<unsigned>(base); };
  const char* const quick_last = last - at > quick_digits ? at + quick_digits : last;
  std::uint64_t quick = 0;
  const char* end = at;
  while (end != quick_last && is_digit(*end))
    quick = quick * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(*end++ - '0');
  if (end != at && (end == last || !is_digit(*end)))
    return ar_number{static_cast<long>(quick), static_cast<std::size_t>(end - first)};
  long value = 0;
  const std::from_chars_result result = std::from_chars(at, last, value, base);
  if (result.ec != std::errc{}) return std::nullopt;
  return ar_number{value, static_cast<std::size_t>(result.ptr - first)};
}

// The status fields are parsed when asked for: a walk that never asks (most do not) pays nothing
// for them.
int _mox_member_status(mox* member, mox_stat_info* info) {
  const mox_member_data* data = member_record(member);
  if (data == nullptr) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return -1;
  }
  if (data->header == nullptr) return -1;
  const ar_header raw(data->header, AR_HEADER_SIZE);
  const auto mtime = parse_ar_number(ar_field_of(raw, AR_DATE_FIELD), 10, ar_sign::accepted);
  const auto uid = parse_ar_number(ar_field_of(raw, AR_UID_FIELD), 10, ar_sign::accepted);
  const auto gid = parse_ar_number(ar_field_of(raw, AR_GID_FIELD), 10, ar_sign::accepted);
  const auto mode = parse_ar_number(ar_field_of(raw, AR_MODE_FIELD), 8, ar_sign::accepted);
  if (!mtime || !uid || !gid || !mode) return -1;
  *info = {static_cast<std::int64_t>(data->parsed_size), mtime->value, uid->value, gid->value,
           static_cast<std::uint32_t>(mode->value)};
  return 0;
}

}  // namespace libmox
