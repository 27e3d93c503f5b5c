// Format recognition: tries one target or every target of the registry, keeps the state of the
// first success, settles several successes by priority, and leaves the handle set up by the
// winner or as it was before, with only the winner's warnings shown.
#include "lib/core/recognise.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "lib/core/arch.h"
#include "lib/core/bytes.h"
#include "lib/core/cache.h"
#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "lib/core/registry.h"
#include "lib/core/section.h"
#include "lib/core/target.h"

namespace libmox {
namespace {

// What a recognition attempt may change on a handle. transfer_fields below is the one list of
// them that saving and restoring share.
struct handle_fields {
  void* format_data = nullptr;
  mox_hash_table section_table{};
  const mox_arch_entry* architecture_entry = nullptr;
  mox_flagword flags = 0;
  const mox_iovec* io = nullptr;
  void* stream = nullptr;
  mox_section* sections = nullptr;
  mox_section* last_section = nullptr;
  std::uint32_t section_count = 0;
  std::uint32_t symbol_count = 0;
  bool damage_warned = false;
  mox_vma entry_address = 0;
  const void* build_identifier = nullptr;
};

// Calls move(handle's field, saved field) for every field a recognition attempt may change.
template <class F>
void transfer_fields(mox& handle, handle_fields& saved, F&& move) {
  move(handle.format_data, saved.format_data);
  move(handle.section_table, saved.section_table);
  move(handle.architecture_entry, saved.architecture_entry);
  move(handle.flags, saved.flags);
  move(handle.io, saved.io);
  move(handle.stream, saved.stream);
  move(handle.sections, saved.sections);
  move(handle.last_section, saved.last_section);
  move(handle.section_count, saved.section_count);
  move(handle.symbol_count, saved.symbol_count);
  move(handle.damage_warned, saved.damage_warned);
  move(handle.entry_address, saved.entry_address);
  move(handle.build_identifier, saved.build_identifier);
}

// The handle's state before an attempt, so that it can be put back.
struct snapshot {
  bool taken = false;
  bool restored = false;
  // The handle's table was empty and stayed the handle's: the snapshot holds no table of its own.
  bool shares_table = false;
  handle_fields fields;
  std::uint32_t section_id = 0;
  mox_cleanup_fn cleanup = nullptr;
  void* marker = nullptr;
};

// The matching list: full matches from index 0, fallback archive matches from MOX_REGISTRY_LENGTH.
using match_list = const mox_target**;

// One run of recognition, never copied. It owns the matching list until the names are handed over.
struct recognition {
  ~recognition() { std::free(list); }

  mox* handle;
  mox_format format;
  const mox_target* saved_target;
  std::span<const mox_target* const> registry;
  const mox_target* default_vector;
  bool wants_list = false;  // the caller asked for the names of the matches
  match_list list = nullptr;
  snapshot first;
  snapshot second;
  mox_cleanup_fn pending_cleanup = nullptr;
  std::uint32_t initial_id = 0;
  const mox_target* first_match = nullptr;
};

// Empties a section table in place, as a fresh one would be: sections waiting for a put-off
// index are dropped with the others.
void empty_table(mox_hash_table& table) {
  std::memset(table.buckets, 0, sizeof(mox_hash_entry*) * table.size);
  table.count = 0;
  table.frozen = 0;
  table.index_put_off = 0;
  table.index_reserve = 0;
  table.unindexed = nullptr;
  table.last_unindexed = nullptr;
}

// A table holds no section when none is indexed and none waits for its index.
bool table_is_empty(const mox_hash_table& table) {
  return table.count == 0 && table.unindexed == nullptr && table.index_put_off == 0 && table.frozen == 0;
}

// Saves the handle's state and gives it a fresh, empty section table, so the snapshot keeps
// sole ownership of the table it saved. An empty table is not saved but left to the handle (a
// fresh handle, every archive member, has one): putting it back means emptying it.
bool take_snapshot(mox* handle, snapshot& s, mox_cleanup_fn cleanup) {
  s.marker = mox_alloc(handle, 1);
  if (s.marker == nullptr) return false;
  transfer_fields(*handle, s.fields, [](auto& field, auto& saved) { saved = field; });
  s.section_id = _mox_section_id_counter();
  s.cleanup = cleanup;
  s.shares_table = table_is_empty(handle->section_table);
  if (s.shares_table) {
    s.taken = true;
    return true;
  }
  // The fresh table starts at the size the handle had: archive members are recognised several
  // times each, and a table of the default size would cost a large clear every time.
  if (!mox_hash_init_sized(&handle->section_table, mox_section_entry_new, sizeof(mox_section_entry),
                           s.fields.section_table.size)) {
    handle->section_table = s.fields.section_table;
    mox_release(handle, s.marker);
    return false;
  }
  s.taken = true;
  return true;
}

// Puts the saved state back and drops everything allocated since; the snapshot's clean-up
// routine becomes the pending one.
void restore_snapshot(recognition& r, snapshot& s) {
  mox* handle = r.handle;
  if (s.shares_table) {
    s.fields.section_table = handle->section_table;
    empty_table(s.fields.section_table);
  } else {
    mox_hash_free(&handle->section_table);
  }
  transfer_fields(*handle, s.fields, [](auto& field, auto& saved) { field = saved; });
  _mox_set_section_id_counter(s.section_id);
  mox_release(handle, s.marker);
  r.pending_cleanup = s.cleanup;
  s.restored = true;
}

// Lets the snapshot's target undo what it attached and frees the table it saved.
void finish_snapshot(mox* handle, snapshot& s) {
  if (!s.taken || s.restored) return;
  if (s.cleanup != nullptr) {
    void* own = handle->format_data;
    handle->format_data = s.fields.format_data;
    s.cleanup(handle);
    handle->format_data = own;
  }
  if (!s.shares_table) mox_hash_free(&s.fields.section_table);
  s.taken = false;
}

void run_pending_cleanup(recognition& r) {
  if (r.pending_cleanup == nullptr) return;
  mox_cleanup_fn cleanup = r.pending_cleanup;
  r.pending_cleanup = nullptr;
  cleanup(r.handle);
}

// Brings the handle back to its opening state before the next candidate tries it.
void reset_handle(recognition& r) {
  mox* handle = r.handle;
  _mox_set_section_id_counter(r.initial_id);
  run_pending_cleanup(r);
  handle->format_data = nullptr;
  handle->architecture_entry = &mox_unknown_arch;
  if (handle->io != r.first.fields.io) {
    (void)_mox_cache_close(handle);
    handle->io = r.first.fields.io;
    handle->stream = r.first.fields.stream;
    const mox_flagword reopen = MOX_IN_MEMORY | MOX_CLOSED_BY_CACHE;
    if ((handle->flags & reopen) == reopen && (r.first.fields.flags & reopen) == 0)
      (void)mox_cache_lookup_worker(handle, 0);
  }
  handle->damage_warned = 0;
  handle->flags = r.first.fields.flags;
  handle->symbol_count = 0;
  handle->entry_address = 0;
  handle->build_identifier = nullptr;
  _mox_section_list_clear(handle);
}

// Releases the pool down to a snapshot's marker and puts a fresh marker in its place.
bool rewind_pool(mox* handle, snapshot& s) {
  mox_release(handle, s.marker);
  s.marker = mox_alloc(handle, 1);
  return s.marker != nullptr;
}

bool messages_equal(const mox_message* a, const mox_message* b) {
  for (; a != nullptr && b != nullptr; a = a->next, b = b->next)
    if (std::strcmp(a->text(), b->text()) != 0) return false;
  return a == nullptr && b == nullptr;
}

// Shows the winner's captured warnings, then frees them all. Without a winner,
// warnings are shown only when every target that printed something printed the same.
void print_captured(mox_message_list& first, const mox_target* winner) {
  if (winner == nullptr) {
    bool all_same = true;
    for (mox_message_list* r = first.next; r != nullptr && all_same; r = r->next)
      all_same = messages_equal(r->messages, first.messages);
    if (all_same) winner = first.target;
  }
  for (mox_message_list* r = &first; r != nullptr; r = r->next) {
    if (r->target != winner) continue;
    for (mox_message* m = r->messages; m != nullptr; m = m->next) _mox_diagnostic("%s", m->text());
  }
  _mox_free_captured(&first);
}

bool flags_allow_lto_check(const mox* handle) {
  if ((handle->flags & MOX_DYNAMIC) != 0) return false;
  return handle->target->flavour != MOX_FLAVOUR_ELF || (handle->flags & MOX_EXECUTABLE) == 0;
}

bool skip_candidate(const recognition& r, const mox_target* t, unsigned match_count) {
  if (t->only_when_named) return true;
  // No plug-in is ever configured here, so a plug-in vector is only worth asking while nothing
  // else has matched.
  if (match_count != 0 && t->lto_plugin) return true;
  return r.handle->target_by_default == 0 && t == r.saved_target;
}

struct search_result {
  bool failed = false;  // a seek or allocation failure ended the search
  bool default_won = false;
  unsigned match_count = 0;
  unsigned fallback_count = 0;
  unsigned best_priority = 256;
  unsigned best_count = 0;
  const mox_target* best = nullptr;
  const mox_target* fallback = nullptr;
};

// Whether members are in the wrong format must be judged by this attempt's own error, not one a
// candidate before it left; yet an attempt that sets nothing leaves the caller's error as it was,
// because callers read it after later failures that set none themselves (a symbol table the
// winner cannot decode, say).
mox_cleanup_fn attempt(mox* handle, mox_format format, const mox_target* t, mox_error& own_error) {
  const mox_error before = mox_get_error();
  mox_set_error(MOX_ERR_NONE);
  const mox_cleanup_fn cleanup = t->recognise_as[format](handle);
  own_error = mox_get_error();
  if (own_error == MOX_ERR_NONE) _mox_restore_error(before);
  return cleanup;
}

// Enters a match into the matching list. A single match needs no list, so it is made at the second
// match, with the first (which `first_match` remembers) put in first. False when memory runs out.
bool list_match(recognition& r, const search_result& s, const mox_target* t, bool fallback) {
  if (!r.wants_list) return true;
  if (r.list == nullptr) {
    if (s.match_count + s.fallback_count == 0) return true;
    r.list = static_cast<match_list>(mox_heap_alloc_zeroed(2 * MOX_REGISTRY_LENGTH * sizeof(const mox_target*)));
    if (r.list == nullptr) return false;
    r.list[s.match_count == 1 ? 0 : MOX_REGISTRY_LENGTH] = r.first_match;
  }
  r.list[fallback ? MOX_REGISTRY_LENGTH + s.fallback_count : s.match_count] = t;
  return true;
}

// One candidate: reset, try, and record the outcome. Returns false when the search must end.
bool try_candidate(recognition& r, const mox_target* t, search_result& s) {
  mox* handle = r.handle;
  reset_handle(r);
  if (!rewind_pool(handle, r.second.taken ? r.second : r.first)) return s.failed = true, false;
  handle->target = t;
  if (mox_seek(handle, 0, MOX_SEEK_SET) != 0) return s.failed = true, false;
  mox_error own_error = MOX_ERR_NONE;
  const mox_cleanup_fn cleanup = attempt(handle, r.format, t, own_error);
  // Memory running out says nothing about the file: it ends the search with its own error
  // instead of letting the next candidate, or "not recognized", speak for it.
  if (cleanup == nullptr) return own_error == MOX_ERR_NO_MEMORY ? (s.failed = true, false) : true;
  r.pending_cleanup = cleanup;
  if (handle->format == MOX_FORMAT_ARCHIVE &&
      (handle->has_symbol_map == 0 || own_error == MOX_ERR_WRONG_MEMBER_FORMAT)) {
    if (s.fallback != r.default_vector) s.fallback = t;
    if (!list_match(r, s, t, true)) return s.failed = true, false;
    ++s.fallback_count;
  } else {
    if (t == r.default_vector) return s.default_won = true, false;
    if (!list_match(r, s, t, false)) return s.failed = true, false;
    ++s.match_count;
    if (t->recognition_priority < s.best_priority) {
      s.best_priority = t->recognition_priority;
      s.best_count = 1;
      s.best = t;
    } else if (t->recognition_priority == s.best_priority) {
      ++s.best_count;
      s.best = t;
    }
  }
  if (!r.second.taken) {
    r.first_match = t;
    if (!take_snapshot(handle, r.second, cleanup)) {
      run_pending_cleanup(r);
      return s.failed = true, false;
    }
    r.pending_cleanup = nullptr;
  }
  return true;
}

// Settles the outcome of a complete search: the single winner, or null when there is none
// (`match_count` then tells whether the result is ambiguous).
const mox_target* decide(recognition& r, search_result& s) {
  const mox_target* single = nullptr;
  if (s.best_count == 1) {
    single = s.best;
  } else if (s.match_count == 0) {
    if (s.fallback != nullptr && s.fallback == r.default_vector) {
      single = s.fallback;
    } else {
      s.match_count = s.fallback_count;
      if (s.match_count == 1) {
        single = s.fallback;
      } else if (s.match_count > 1 && r.list != nullptr) {
        std::memmove(r.list, r.list + MOX_REGISTRY_LENGTH, s.fallback_count * sizeof(const mox_target*));
      }
    }
  }
  if (single == nullptr && s.match_count > 1 && r.list != nullptr && s.best_count != s.match_count) {
    for (unsigned i = 0; i < s.match_count && single == nullptr; ++i)
      if (r.list[i]->recognition_priority <= s.best_priority) single = r.list[i];
  }
  if (r.second.taken) {
    run_pending_cleanup(r);
    restore_snapshot(r, r.second);
  }
  return single;
}

// The winner of a ranked choice that was not the first to match reads the file again.
bool settle_on(recognition& r, const mox_target* winner) {
  mox* handle = r.handle;
  handle->target = winner;
  if (winner == r.first_match) return true;
  reset_handle(r);
  if (!rewind_pool(handle, r.first)) return false;
  handle->target = winner;
  if (mox_seek(handle, 0, MOX_SEEK_SET) != 0) return false;
  if (winner->recognise_as[r.format](handle) != nullptr) return true;
  // It matched a moment ago; failing now leaves a half-built handle, which must not count as a
  // success. The warning is the winner's, so it is shown with the winner's other messages.
  MOX_ASSERT(false);
  return false;
}

void hand_over_names(recognition& r, unsigned match_count, const char*** matching) {
  if (matching == nullptr || r.list == nullptr) return;
  auto** names = reinterpret_cast<const char**>(r.list);
  for (unsigned i = 0; i < match_count; ++i) names[i] = r.list[i]->name;
  names[match_count] = nullptr;
  *matching = names;
  r.list = nullptr;
}

// Holds back the messages of the candidates while they try the file. Ending it shows those of
// the target named (print_captured says which when none is) and frees them all; an exit that
// does not end it explicitly has it ended when the scope goes, so no exit frees them by hand.
class capture_scope {
 public:
  explicit capture_scope(mox* handle) : first_{handle, mox_unclaimed_target, nullptr, nullptr} {}
  capture_scope(const capture_scope&) = delete;
  capture_scope& operator=(const capture_scope&) = delete;
  ~capture_scope() { end(nullptr); }

  void begin() {
    previous_ = _mox_capture_messages(&first_);
    active_ = true;
  }
  void end(const mox_target* shown) {
    if (!active_) return;
    active_ = false;
    _mox_restore_capture(previous_);
    print_captured(first_, shown);
  }

  bool pin_previous = false;

 private:
  mox_message_list first_;
  void* previous_ = nullptr;
  bool active_ = false;
};

bool success_exit(recognition& r, capture_scope& c) {
  mox* handle = r.handle;
  if (handle->direction == MOX_DIR_BOTH) handle->output_started = 1;
  finish_snapshot(handle, r.second);
  finish_snapshot(handle, r.first);
  c.end(handle->target);
  if (handle->format == MOX_FORMAT_OBJECT && handle->lto_kind == MOX_LTO_UNKNOWN && flags_allow_lto_check(handle))
    _mox_classify_lto(handle);
  const bool unpinned = _mox_cache_pin(handle, c.pin_previous, nullptr);
  const bool unlocked = mox_release_lock();
  return unpinned && unlocked;
}

// `blamed` is the target whose captured messages explain the failure, if one is known.
bool error_exit(recognition& r, capture_scope& c, const mox_target* blamed = nullptr) {
  mox* handle = r.handle;
  run_pending_cleanup(r);
  handle->format = MOX_FORMAT_UNKNOWN;
  handle->target = r.saved_target;
  finish_snapshot(handle, r.second);
  if (r.first.taken) restore_snapshot(r, r.first);
  c.end(blamed);
  (void)_mox_cache_pin(handle, c.pin_previous, nullptr);
  (void)mox_release_lock();
  return false;
}

bool ambiguous_exit(recognition& r, capture_scope& c, unsigned match_count, const char*** matching) {
  mox_set_error(MOX_ERR_FORMAT_AMBIGUOUS);
  hand_over_names(r, match_count, matching);
  const mox_error error = mox_get_error();
  error_exit(r, c);
  _mox_restore_error(error);
  return false;
}

// Whether a recogniser that accepts the `accepted` magics refuses a file that begins with `magic`.
bool refuses_without(std::span<const mox_archive_magic> accepted, const mox_archive_magic& magic) {
  for (const mox_archive_magic& one : accepted)
    if (std::memcmp(one.data(), magic.data(), magic.size()) == 0) return false;
  return true;
}

// Whether the magic was read; none when the seek before the read failed.
std::optional<bool> read_magic(mox* handle, mox_archive_magic& magic) {
  const mox_short_path done = _mox_window_read_at(handle, 0, magic.data(), magic.size());
  if (done != mox_short_path::not_served) return done == mox_short_path::served;
  if (mox_seek(handle, 0, MOX_SEEK_SET) != 0) return std::nullopt;
  return mox_read(magic.data(), magic.size(), handle) == static_cast<std::int64_t>(magic.size());
}

// When every candidate (and a target named for the handle, which is tried first) refuses a file
// without an archive magic before doing anything else, a look at the first bytes settles what a
// round of all of them would. It is asked before recognition sets anything up, since it is the
// question put to every archive member and to every file on a command line.
bool plainly_not_an_archive(mox* handle, mox_format format, const mox_registry_summary& summary) {
  if (format != MOX_FORMAT_ARCHIVE || !summary.all_magic_first) return false;
  const mox_target* named = handle->target_by_default == 0 ? handle->target : nullptr;
  if (named != nullptr && !named->archive_magic_first) return false;
  // A seek or read that fails is left for the search to meet and report; a file too short for a
  // magic is no archive.
  mox_archive_magic magic{};
  const std::optional<bool> read = read_magic(handle, magic);
  if (!read) return false;
  if (!*read) return mox_get_error() != MOX_ERR_SYSTEM_CALL;
  if (named != nullptr && !refuses_without(named->archive_magics, magic)) return false;
  for (unsigned i = 0; i < summary.list_count; ++i)
    if (!refuses_without(summary.lists[i], magic)) return false;
  return true;
}

bool search(recognition& r, capture_scope& c, const char*** matching) {
  search_result s;
  for (const mox_target* t : r.registry) {
    if (t == nullptr) break;
    if (skip_candidate(r, t, s.match_count)) continue;
    if (!try_candidate(r, t, s)) break;
  }
  if (s.failed) return error_exit(r, c);
  if (s.default_won) return success_exit(r, c);
  const mox_target* winner = decide(r, s);
  if (winner != nullptr) return settle_on(r, winner) ? success_exit(r, c) : error_exit(r, c, winner);
  if (s.match_count == 0) {
    mox_set_error(MOX_ERR_FORMAT_NOT_RECOGNIZED);
    return error_exit(r, c);
  }
  return ambiguous_exit(r, c, s.match_count, matching);
}

bool recognise_locked(recognition& r, capture_scope& c, const char*** matching) {
  mox* handle = r.handle;
  if (!take_snapshot(handle, r.first, nullptr)) return error_exit(r, c);
  r.initial_id = r.first.section_id;
  if (handle->target_by_default == 0) {
    if (mox_seek(handle, 0, MOX_SEEK_SET) != 0) return error_exit(r, c);
    mox_error own_error = MOX_ERR_NONE;
    if (attempt(handle, r.format, handle->target, own_error) != nullptr) return success_exit(r, c);
    if (own_error == MOX_ERR_NO_MEMORY) return error_exit(r, c);
    if (r.format == MOX_FORMAT_ARCHIVE && handle->target->only_when_named) {
      mox_set_error(MOX_ERR_FORMAT_NOT_RECOGNIZED);
      return error_exit(r, c);
    }
  }
  return search(r, c, matching);
}

}  // namespace

bool mox_recognise(mox* handle, mox_format format) {
  return mox_recognise_listing(handle, format, nullptr);
}

bool mox_recognise_listing(mox* handle, mox_format format, const char*** matching) {
  return _mox_recognise_among(handle, format, matching, mox_target_registry, mox_target_registry_summary(),
                              mox_default_target());
}

bool _mox_recognise_among(mox* handle, mox_format format, const char*** matching,
                          std::span<const mox_target* const> registry, const mox_registry_summary& summary,
                          const mox_target* default_vector) {
  MOX_ASSERT(registry.size() <= MOX_REGISTRY_LENGTH);
  if (registry.size() > MOX_REGISTRY_LENGTH) registry = registry.first(MOX_REGISTRY_LENGTH);
  if (matching != nullptr) *matching = nullptr;
  if (!mox_is_readable(handle) || format > MOX_FORMAT_CORE) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return false;
  }
  if (handle->format != MOX_FORMAT_UNKNOWN) {
    if (handle->format == MOX_FORMAT_OBJECT && handle->lto_kind == MOX_LTO_UNKNOWN && flags_allow_lto_check(handle))
      _mox_classify_lto(handle);
    return handle->format == format;
  }
  if (plainly_not_an_archive(handle, format, summary)) {
    mox_set_error(MOX_ERR_FORMAT_NOT_RECOGNIZED);
    return false;
  }
  recognition r{.handle = handle,
                .format = format,
                .saved_target = handle->target,
                .registry = registry,
                .default_vector = default_vector};
  r.wants_list = matching != nullptr;
  capture_scope c(handle);
  if (!_mox_cache_pin(handle, true, &c.pin_previous)) return false;
  handle->format = format;
  c.begin();
  if (!mox_acquire_lock()) {
    c.end(nullptr);
    (void)_mox_cache_pin(handle, c.pin_previous, nullptr);
    handle->format = MOX_FORMAT_UNKNOWN;
    return false;
  }
  return recognise_locked(r, c, matching);
}

const char* mox_format_name(mox_format format) {
  static constexpr const char* names[] = {"unknown", "object", "archive", "core"};
  return format <= MOX_FORMAT_CORE ? names[format] : "invalid";
}

void _mox_classify_lto(mox* handle) {
  static constexpr char lto_prefix[] = ".zot.lto_.lto.";
  mox_lto_kind kind = MOX_LTO_ORDINARY;
  bool have_header = false;
  for (mox_section* s = handle->sections; s != nullptr; s = s->next) {
    // Both names looked for begin ".z"; this runs for every object, and most sections have
    // other names.
    if (s->name[0] != '.' || s->name[1] != 'z') continue;
    if (std::strcmp(s->name, ".zot_object_only") == 0) {
      handle->object_only_section = s;
      kind = MOX_LTO_MIXED;
      break;
    }
    if (have_header || std::strncmp(s->name, lto_prefix, sizeof lto_prefix - 1) != 0) continue;
    std::uint8_t header[8];
    if (!mox_section_read(handle, s, header, 0, sizeof header)) continue;
    // Major version, minor version, slim flag, padding, flags.
    have_header = handle->target->header_get16(header) != 0;
    kind = header[4] == 0 ? MOX_LTO_FAT : MOX_LTO_SLIM;
  }
  handle->lto_kind = kind;
}

}  // namespace libmox
