// Sections of a handle: creation and lookup through the section table, the list walk, reading
// contents, and the generic symbol record with its one-letter classification.
#include "lib/core/section.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "lib/core/bytes.h"
#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "lib/core/target.h"

namespace libmox {

// Corrupt names are recognised by pointer identity with this array, not by their text (see
// generic_describe_symbol).
const char mox_corrupt_symbol_name[] = "<corrupt>";

namespace {

// Builds the section symbol of a standard section: flagged MOX_SYM_SECTION and pointing at its
// section, with every other field zeroed.
constexpr mox_symbol standard_symbol(const char* name, mox_section* section) {
  mox_symbol s{};
  s.name = name;
  s.flags = MOX_SYM_SECTION;
  s.section = section;
  return s;
}

// Each standard symbol points at its standard section, and each section defined below points back
// at its symbol, so only addresses are needed on either side.
mox_symbol com_symbol = standard_symbol("*COM*", &mox_com_section);
mox_symbol und_symbol = standard_symbol("*UND*", &mox_und_section);
mox_symbol abs_symbol = standard_symbol("*ABS*", &mox_abs_section);
mox_symbol ind_symbol = standard_symbol("*IND*", &mox_ind_section);

// A standard section's link_output_section points at itself, so _mox_output_section_of maps a
// symbol in *ABS* to *ABS* itself.
constexpr mox_section standard_section(const char* name, std::uint32_t id, mox_section_flags flags,
                                       mox_section* self, mox_symbol* symbol) {
  mox_section s{};
  s.name = name;
  s.id = id;
  s.flags = flags;
  s.standard_mark = 1;
  s.link_output_section = self;
  s.symbol = symbol;
  return s;
}

// Shared by all handles. initialise_section reads it before the target hook and advances it only
// after success, so a failed creation leaves the id for the next one. The test hooks below read
// and set it.
std::uint32_t section_id_counter = MOX_FIRST_SECTION_ID;

// Widest possible ".N" suffix of a unique name, terminator included.
constexpr std::size_t UNIQUE_SUFFIX_ROOM = 8;
// ".999999" is seven characters, which together with the terminator fills UNIQUE_SUFFIX_ROOM
// exactly.
constexpr int MAX_UNIQUE_NUMBER = 999999;

// Steps back from a section to the mox_section_entry that embeds it. This is only valid for
// sections made in a section table, never for the four standard ones.
mox_section_entry* entry_of(mox_section* section) {
  return reinterpret_cast<mox_section_entry*>(reinterpret_cast<char*>(section) -
                                              offsetof(mox_section_entry, section));
}

// Casts the hash entry itself to the enclosing entry, so it assumes the hash entry sits at the
// start of mox_section_entry.
mox_section* section_of(mox_hash_entry* entry) {
  return &reinterpret_cast<mox_section_entry*>(entry)->section;
}

// Exact match against the four standard names, which are never entered in a handle's table.
mox_section* standard_section_named(const char* name) {
  for (mox_section* s : {&mox_abs_section, &mox_com_section, &mox_und_section, &mox_ind_section})
    if (std::strcmp(name, s->name) == 0) return s;
  return nullptr;
}

// Once mox_section_write has set output_started, every creation path fails here with
// MOX_ERR_INVALID_OPERATION.
bool output_refused(const mox* handle) {
  if (handle->output_started == 0) return false;
  mox_set_error(MOX_ERR_INVALID_OPERATION);
  return true;
}

// Gives the section its private record and its symbol: the parts its format made, or else what the
// target's hook makes, which may fail.
bool give_parts(mox* handle, mox_section* section, const mox_section_parts* parts) {
  if (parts == nullptr) return handle->target->section_created(handle, section);
  section->format_data = parts->format_data;
  _mox_attach_section_symbol(section, parts->symbol);
  return true;
}

// Gives the section its id, index and owner, runs the target's hook unless the section comes with
// the parts it would make, and appends the section to the list.
mox_section* initialise_section(mox* handle, mox_section* section, const mox_section_parts* parts = nullptr) {
  // The lock covers numbering, the target hook and the list append, so ids and indexes are not
  // handed out twice.
  if (!mox_acquire_lock()) return nullptr;
  section->id = section_id_counter;
  section->index = handle->section_count;
  section->owner = handle;
  if (!give_parts(handle, section, parts)) {
    // A nameless entry is not part of the list, so a later attempt may use it again.
    section->name = nullptr;
    (void)mox_release_lock();
    return nullptr;
  }
  ++section_id_counter;
  ++handle->section_count;
  // Appends to the doubly linked list in creation order. The first section also becomes
  // handle->sections.
  section->prev = handle->last_section;
  section->next = nullptr;
  if (handle->last_section != nullptr)
    handle->last_section->next = section;
  else
    handle->sections = section;
  handle->last_section = section;
  if (!mox_release_lock()) return nullptr;
  return section;
}

// The first named section at or after `entry` in its chain with the given hash and key.
mox_section* chain_find(mox_hash_entry* entry, std::uint32_t hash, const char* name, mox_section_flags required) {
  // The hash is compared first as a cheap filter. Nameless entries are skipped, and every bit of
  // `required` must be present in the section's flags.
  for (; entry != nullptr; entry = entry->next) {
    mox_section* s = section_of(entry);
    if (entry->hash == hash && s->name != nullptr && std::strcmp(entry->key, name) == 0 &&
        (s->flags & required) == required)
      return s;
  }
  return nullptr;
}

// Links an entry the way mox_section_create_duplicate would have when the section was made: a
// second section of a name behind the first one, so lookups by name keep finding the first.
void link_as_when_made(mox_hash_table* table, mox_hash_entry* entry) {
  // Entries waiting on the put-off list carry hash 0, so the real hash is computed here. The entry
  // goes right behind the first entry of the same key and shares its key pointer, just as
  // create_duplicate does. For sections A, B and C of one name made in that order, the chain ends
  // up as A, C, B, so lookups by name find A first.
  const std::uint32_t hash = mox_hash_string(entry->key);
  for (mox_hash_entry* e = table->buckets[hash % table->size]; e != nullptr; e = e->next) {
    if (e->hash != hash || std::strcmp(e->key, entry->key) != 0) continue;
    entry->key = e->key;
    entry->hash = hash;
    entry->next = e->next;
    e->next = entry;
    return;
  }
  mox_hash_link(table, entry, hash);
}

// A file with tens of thousands of sections is mostly listed, never searched by name, so its
// sections go into the index only when the first lookup needs it. Linking them then in the order
// they were made gives the chains, and the order of sections with one name, that linking each
// at once would have given.
void build_put_off_index(mox_hash_table* table) {
  // The list state is cleared before linking, because linking rewrites each entry's next pointer.
  // This also keeps a second call from doing anything.
  if (table->index_put_off == 0) return;
  mox_hash_entry* entry = table->unindexed;
  table->index_put_off = 0;
  table->unindexed = nullptr;
  table->last_unindexed = nullptr;
  // Reserves once for the largest count requested while the index was put off.
  mox_hash_reserve(table, table->index_reserve);
  table->index_reserve = 0;
  while (entry != nullptr) {
    // Saved before linking, because linking overwrites entry->next.
    mox_hash_entry* next = entry->next;
    link_as_when_made(table, entry);
    entry = next;
  }
}

// Every indexed lookup passes through here, which is what builds a put-off index the first time it
// is needed.
mox_hash_table* indexed_table(mox* handle) {
  build_put_off_index(&handle->section_table);
  return &handle->section_table;
}

mox_hash_entry* bucket_head(mox* handle, std::uint32_t hash) {
  const mox_hash_table* table = indexed_table(handle);
  return table->buckets[hash % table->size];
}

// A section of a table whose index is put off: the entry waits on the table's list, and only a
// section that was made goes there.
mox_section* create_unindexed(mox* handle, const char* name, mox_section_flags flags,
                              const mox_section_parts* parts) {
  mox_hash_table* table = &handle->section_table;
  auto* entry = static_cast<mox_section_entry*>(mox_hash_alloc(table, table->entry_size));
  if (entry == nullptr) return nullptr;
  // Hash 0 is a placeholder until build_put_off_index computes the real hash. The key is the
  // caller's name pointer.
  entry->root = mox_hash_entry{nullptr, name, 0};
  std::memset(&entry->section, 0, sizeof(mox_section));
  entry->section.flags = flags;
  entry->section.name = name;
  mox_section* section = initialise_section(handle, &entry->section, parts);
  if (section == nullptr) return nullptr;
  // Appended at the tail, so that the later build links entries in creation order. An entry whose
  // initialisation failed is never appended.
  if (table->last_unindexed != nullptr)
    table->last_unindexed->next = &entry->root;
  else
    table->unindexed = &entry->root;
  table->last_unindexed = &entry->root;
  return section;
}

}  // namespace

mox_section mox_com_section = standard_section("*COM*", 0, MOX_SEC_COMMON, &mox_com_section, &com_symbol);
mox_section mox_und_section = standard_section("*UND*", 1, MOX_SEC_NO_FLAGS, &mox_und_section, &und_symbol);
mox_section mox_abs_section = standard_section("*ABS*", 2, MOX_SEC_NO_FLAGS, &mox_abs_section, &abs_symbol);
mox_section mox_ind_section = standard_section("*IND*", 3, MOX_SEC_NO_FLAGS, &mox_ind_section, &ind_symbol);

std::uint32_t _mox_section_id_counter() {
  return section_id_counter;
}

void _mox_set_section_id_counter(std::uint32_t value) {
  section_id_counter = value;
}

// Allocation callback of the section table. It allocates entry_size bytes when no memory is
// supplied, then zeroes the embedded section. A null name marks a section that has not been
// created yet.
mox_hash_entry* mox_section_entry_new(mox_hash_entry* entry, mox_hash_table* table, const char* key) {
  if (entry == nullptr) {
    entry = static_cast<mox_hash_entry*>(mox_hash_alloc(table, table->entry_size));
    if (entry == nullptr) return nullptr;
  }
  entry = mox_hash_new_entry(entry, table, key);
  if (entry == nullptr) return nullptr;
  std::memset(section_of(entry), 0, sizeof(mox_section));
  return entry;
}

// The lookup returns either an existing entry or a fresh one whose zeroed section has no name;
// only the fresh one is initialised. An existing section comes back with its flags untouched, and
// standard names come back as the shared standard sections.
mox_section* mox_section_get_or_create(mox* handle, const char* name) {
  if (output_refused(handle)) return nullptr;
  if (mox_section* standard = standard_section_named(name)) return standard;
  mox_hash_entry* entry = mox_hash_find(indexed_table(handle), name, true, false);
  if (entry == nullptr) return nullptr;
  mox_section* section = section_of(entry);
  if (section->name != nullptr) return section;
  section->name = name;
  return initialise_section(handle, section);
}

// Returns null without setting an error when the name is standard or already taken. Because a
// failed initialisation clears the name, the same entry can be used on a retry.
mox_section* mox_section_create(mox* handle, const char* name, mox_section_flags flags) {
  if (handle == nullptr || name == nullptr) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return nullptr;
  }
  if (output_refused(handle)) return nullptr;
  if (standard_section_named(name) != nullptr) return nullptr;
  mox_hash_entry* entry = mox_hash_find(indexed_table(handle), name, true, false);
  if (entry == nullptr) return nullptr;
  mox_section* section = section_of(entry);
  if (section->name != nullptr) return nullptr;
  section->name = name;
  section->flags = flags;
  return initialise_section(handle, section);
}

namespace {

// While the index is put off, the section just goes on the waiting list. Otherwise, when the name
// is taken, a new entry sharing the key and hash is linked behind the found entry, so
// mox_section_by_name keeps returning the original while mox_section_next_by_name reaches the new
// one.
mox_section* create_duplicate(mox* handle, const char* name, mox_section_flags flags, const mox_section_parts* parts) {
  if (output_refused(handle)) return nullptr;
  mox_hash_table* table = &handle->section_table;
  if (table->index_put_off != 0) return create_unindexed(handle, name, flags, parts);
  mox_hash_entry* entry = mox_hash_find(table, name, true, false);
  if (entry == nullptr) return nullptr;
  if (section_of(entry)->name != nullptr) {
    auto* duplicate = static_cast<mox_hash_entry*>(mox_hash_alloc(table, table->entry_size));
    if (duplicate == nullptr) return nullptr;
    duplicate->key = entry->key;
    duplicate->hash = entry->hash;
    std::memset(section_of(duplicate), 0, sizeof(mox_section));
    // Behind the existing entry, so lookups by name keep finding the first section.
    duplicate->next = entry->next;
    entry->next = duplicate;
    entry = duplicate;
  }
  mox_section* section = section_of(entry);
  section->flags = flags;
  section->name = name;
  return initialise_section(handle, section, parts);
}

}  // namespace

mox_section* mox_section_create_duplicate(mox* handle, const char* name, mox_section_flags flags) {
  return create_duplicate(handle, name, flags, nullptr);
}

mox_section* _mox_section_create_with_parts(mox* handle, const char* name, mox_section_flags flags,
                                            const mox_section_parts& parts) {
  return create_duplicate(handle, name, flags, &parts);
}

mox_section* mox_section_by_name(mox* handle, const char* name) {
  const std::uint32_t hash = mox_hash_string(name);
  return chain_find(bucket_head(handle, hash), hash, name, MOX_SEC_NO_FLAGS);
}

// The owner's index is built first, because an entry on the put-off list links to the next section
// made, not to its hash chain. The search then continues from this section's own entry.
mox_section* mox_section_next_by_name(mox* /*handle*/, mox_section* section) {
  // Linked input handles would be searched next; this library does not link.
  if (section->owner != nullptr) build_put_off_index(&section->owner->section_table);
  mox_hash_entry* entry = &entry_of(section)->root;
  return chain_find(entry->next, entry->hash, entry->key, MOX_SEC_NO_FLAGS);
}

// Tries the sections of that name in chain order, the first one found by name first, and returns
// the first that the predicate accepts.
mox_section* mox_section_by_name_if(mox* handle, const char* name, mox_section_predicate_fn predicate, void* arg) {
  const std::uint32_t hash = mox_hash_string(name);
  for (mox_section* s = chain_find(bucket_head(handle, hash), hash, name, MOX_SEC_NO_FLAGS); s != nullptr;
       s = mox_section_next_by_name(handle, s))
    if (predicate(handle, s, arg)) return s;
  return nullptr;
}

// Like mox_section_by_name, but only sections with MOX_SEC_LINKER_CREATED among their flags match.
mox_section* mox_linker_section_by_name(mox* handle, const char* name) {
  const std::uint32_t hash = mox_hash_string(name);
  return chain_find(bucket_head(handle, hash), hash, name, MOX_SEC_LINKER_CREATED);
}

// Appends ".N" to the template, starting from *counter (or 1), until the table has no entry of
// that name. With template ".x", counter 3 and ".x.3" taken, it returns ".x.4" and stores 5. Going
// past 999999 is an internal error.
char* mox_get_unique_section_name(mox* handle, const char* name_template, int* counter) {
  const std::size_t length = std::strlen(name_template);
  auto* name = static_cast<char*>(mox_alloc(handle, length + UNIQUE_SUFFIX_ROOM));
  if (name == nullptr) return nullptr;
  std::memcpy(name, name_template, length);
  int number = counter != nullptr ? *counter : 1;
  do {
    if (number > MAX_UNIQUE_NUMBER) MOX_INTERNAL_ERROR("mox_get_unique_section_name");
    std::snprintf(name + length, UNIQUE_SUFFIX_ROOM, ".%d", number++);
  } while (mox_hash_find(indexed_table(handle), name, false, false) != nullptr);
  if (counter != nullptr) *counter = number;
  return name;
}

// Visits in list order and checks afterwards that the walk saw exactly section_count sections.
void mox_map_over_sections(mox* handle, mox_section_visit_fn visit, void* arg) {
  std::uint32_t visited = 0;
  for (mox_section* s = handle->sections; s != nullptr; s = s->next, ++visited) visit(handle, s, arg);
  if (visited != handle->section_count) MOX_INTERNAL_ERROR("mox_map_over_sections");
}

mox_section* mox_section_find_if(mox* handle, mox_section_predicate_fn predicate, void* arg) {
  for (mox_section* s = handle->sections; s != nullptr; s = s->next)
    if (predicate(handle, s, arg)) return s;
  return nullptr;
}

bool mox_section_set_flags(mox_section* section, mox_section_flags flags) {
  section->flags = flags;
  return true;
}

// Refused for a section with no owner, or once output has started on its owner.
bool mox_section_set_size(mox_section* section, mox_size_type size) {
  if (section->owner == nullptr || section->owner->output_started != 0) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return false;
  }
  section->size = size;
  return true;
}

// The table entry is rekeyed through the indexed table, so renaming builds a put-off index. A
// section with no owner only changes its name.
void mox_section_rename(mox_section* section, const char* new_name) {
  section->name = new_name;
  if (section->owner != nullptr) mox_hash_rename(indexed_table(section->owner), new_name, &entry_of(section)->root);
}

// raw_size, when non-zero, bounds reads on handles that are not being written; otherwise size is
// the bound.
mox_size_type _mox_section_read_limit(const mox* handle, const mox_section* section) {
  if (section->raw_size != 0 && handle->direction != MOX_DIR_WRITE) return section->raw_size;
  return section->size;
}

// A zero count succeeds before any check, even with a null section. A null buffer is passed on
// only for mapped sections.
bool mox_section_read(mox* handle, mox_section* section, void* buffer, mox_file_ptr offset, mox_size_type count) {
  if (count == 0) return true;
  if (section == nullptr) {
    mox_set_error(MOX_ERR_BAD_VALUE);
    return false;
  }
  if (buffer == nullptr) {
    if (section->mapped != 0) return handle->target->read_section_contents(handle, section, buffer, offset, count);
    mox_set_error(MOX_ERR_BAD_VALUE);
    return false;
  }
  // Constructor sections and sections without contents read as zeros, with no range check and
  // before the handle is checked for null.
  if ((section->flags & MOX_SEC_CONSTRUCTOR) != 0 || (section->flags & MOX_SEC_HAS_CONTENTS) == 0) {
    std::memset(buffer, 0, count);
    return true;
  }
  if (handle == nullptr) return false;
  const mox_size_type limit = _mox_section_read_limit(handle, section);
  // Bounded by _mox_section_read_limit; a negative offset is rejected before it is converted to
  // unsigned.
  if (offset < 0 || !range_fits(static_cast<std::uint64_t>(offset), count, limit)) {
    mox_set_error(MOX_ERR_BAD_VALUE);
    return false;
  }
  if ((section->flags & MOX_SEC_IN_MEMORY) != 0) {
    // The IN_MEMORY flag is cleared so that later reads fall through to the target hook; this call
    // fails.
    if (section->contents == nullptr) {
      section->flags &= ~MOX_SEC_IN_MEMORY;
      mox_set_error(MOX_ERR_INVALID_OPERATION);
      return false;
    }
    std::memcpy(buffer, section->contents + offset, count);
    return true;
  }
  return handle->target->read_section_contents(handle, section, buffer, offset, count);
}

// Refuses compressed sections with a diagnostic, bounds the request by the read limit, then seeks
// to file_pos plus offset and succeeds only if every byte is read.
bool generic_read_section_contents(mox* handle, mox_section* section, void* buffer, mox_file_ptr offset,
                                   mox_size_type count) {
  if (count == 0) return true;
  if (section->compression_state != MOX_COMPRESSION_NONE) {
    _mox_diagnostic("%pB: unable to get decompressed section %pA", static_cast<void*>(handle),
                    static_cast<void*>(section));
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return false;
  }
  const mox_size_type limit = _mox_section_read_limit(handle, section);
  if (offset < 0 || !range_fits(static_cast<std::uint64_t>(offset), count, limit)) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return false;
  }
  const mox* archive = handle->containing_archive;
  // For a member of a non-thin archive, the absolute range must also lie within the member's
  // parsed size.
  if (archive != nullptr && archive->thin_archive == 0 && handle->member_data != nullptr) {
    const auto* member = static_cast<const mox_member_data*>(handle->member_data);
    const std::uint64_t start = static_cast<std::uint64_t>(section->file_pos) + static_cast<std::uint64_t>(offset);
    if (section->file_pos < 0 || !range_fits(start, count, member->parsed_size)) {
      mox_set_error(MOX_ERR_INVALID_OPERATION);
      return false;
    }
  }
  if (mox_seek(handle, section->file_pos + offset, MOX_SEEK_SET) != 0) return false;
  return mox_read(buffer, count, handle) == static_cast<std::int64_t>(count);
}

bool mox_section_write(mox* handle, mox_section* section, const void* data, mox_file_ptr offset,
                       mox_size_type count) {
  if ((section->flags & MOX_SEC_HAS_CONTENTS) == 0) {
    mox_set_error(MOX_ERR_NO_CONTENTS);
    return false;
  }
  // Writes are bounded by size, not raw_size.
  if (offset < 0 || !range_fits(static_cast<std::uint64_t>(offset), count, section->size)) {
    mox_set_error(MOX_ERR_BAD_VALUE);
    return false;
  }
  if (!mox_is_writable(handle)) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return false;
  }
  // Keeps in-memory contents in step before the target writes the bytes.
  if (section->contents != nullptr && count != 0) std::memcpy(section->contents + offset, data, count);
  if (!handle->target->write_section_contents(handle, section, data, offset, count)) return false;
  // From here on the handle refuses section creation and size changes.
  handle->output_started = 1;
  return true;
}

// Mapped sections are an internal error here. The buffer is nulled first so that
// mox_section_read_full allocates it.
bool mox_malloc_and_get_section(mox* handle, mox_section* section, std::uint8_t** buffer) {
  if (section->mapped != 0) MOX_INTERNAL_ERROR("mox_malloc_and_get_section");
  *buffer = nullptr;
  return mox_section_read_full(handle, section, buffer);
}

// Sections with no size to judge, in-memory or linker-created sections, sections without contents,
// the MMO flavour, and a file size of 0 are never judged implausible.
bool _mox_section_size_implausible(mox* handle, mox_section* section) {
  mox_size_type size = _mox_section_read_limit(handle, section);
  if (size == 0) return false;
  if ((section->flags & (MOX_SEC_IN_MEMORY | MOX_SEC_LINKER_CREATED)) != 0 ||
      (section->flags & MOX_SEC_HAS_CONTENTS) == 0 || handle->target->flavour == MOX_FLAVOUR_MMO)
    return false;
  const std::uint64_t file_size = mox_file_size_limit(handle);
  if (file_size == 0) return false;
  // With a 1000-byte file, a claimed 10009 bytes gives 1000 and passes, while 10010 gives 1001 and
  // fails.
  if (section->compression_state == MOX_COMPRESSION_ZLIB_INPUT ||
      section->compression_state == MOX_COMPRESSION_ZSTD_INPUT) {
    // Compression rarely beats ten to one; a larger claim is a damaged header.
    if (size / 10 > file_size) {
      mox_set_error(MOX_ERR_BAD_VALUE);
      return true;
    }
    // After the ratio check, the packed size is what must fit in the file.
    size = section->packed_size;
  }
  // The stored bytes must lie inside the file; otherwise the error is MOX_ERR_FILE_TRUNCATED.
  if (section->file_pos < 0 || !range_fits(static_cast<std::uint64_t>(section->file_pos), size, file_size)) {
    mox_set_error(MOX_ERR_FILE_TRUNCATED);
    return true;
  }
  return false;
}

// Drops the list and empties the buckets and waiting list without freeing entries.
void _mox_section_list_clear(mox* handle) {
  handle->sections = nullptr;
  handle->last_section = nullptr;
  handle->section_count = 0;
  mox_hash_table& table = handle->section_table;
  std::memset(table.buckets, 0, sizeof(mox_hash_entry*) * table.size);
  table.count = 0;
  table.unindexed = nullptr;
  table.last_unindexed = nullptr;
}

void _mox_section_table_reserve(mox* handle, std::uint64_t count) {
  mox_hash_table& table = handle->section_table;
  // An empty table only records the request. Requests of 100 and then 50000 lead to a single
  // reserve of 50000 when the index is built.
  if (table.count == 0 && table.unindexed == nullptr) {
    // Growing the put-off index once to the larger count is what growing it twice would give.
    table.index_put_off = 1;
    table.index_reserve = std::max(table.index_reserve, count);
    return;
  }
  build_put_off_index(&table);
  mox_hash_reserve(&table, count);
}

// Default hook: asks the target for an empty symbol and attaches it; it fails when no symbol can
// be made.
bool generic_section_created(mox* handle, mox_section* section) {
  mox_symbol* symbol = handle->target->new_empty_symbol(handle);
  if (symbol == nullptr) return false;
  _mox_attach_section_symbol(section, symbol);
  return true;
}

// The symbol comes from the handle's pool and records the handle as its owner.
mox_symbol* generic_new_empty_symbol(mox* handle) {
  auto* symbol = pool_new<mox_symbol>(handle);
  if (symbol != nullptr) symbol->owner = handle;
  return symbol;
}

namespace {

// Section names of Windows image formats that have letters of their own.
struct prefix_class {
  const char* prefix;
  char letter;
};
constexpr prefix_class prefix_classes[] = {{".drectve", 'i'}, {".edata", 'e'}, {".idata", 'i'}, {".pdata", 'p'}};

// A prefix counts only when followed by the end of the name, '.', '$' or a digit, so ".idata$2"
// gives 'i' and ".idatax" gives no letter.
char letter_from_prefix(const char* name) {
  for (const prefix_class& p : prefix_classes) {
    const std::size_t length = std::strlen(p.prefix);
    if (std::strncmp(name, p.prefix, length) != 0) continue;
    const char next = name[length];
    if (next == '\0' || next == '.' || next == '$' || (next >= '0' && next <= '9')) return p.letter;
  }
  return 0;
}

// Checks run in this order, so a section flagged both code and data gives 't'. Sections without
// contents give 's' or 'b' before the debugging check is reached.
char letter_from_section_flags(mox_section_flags flags) {
  if ((flags & MOX_SEC_CODE) != 0) return 't';
  if ((flags & MOX_SEC_DATA) != 0) {
    if ((flags & MOX_SEC_READ_ONLY) != 0) return 'r';
    return (flags & MOX_SEC_SMALL_DATA) != 0 ? 'g' : 'd';
  }
  if ((flags & MOX_SEC_HAS_CONTENTS) == 0) return (flags & MOX_SEC_SMALL_DATA) != 0 ? 's' : 'b';
  if ((flags & MOX_SEC_DEBUGGING) != 0) return 'N';
  if ((flags & MOX_SEC_READ_ONLY) != 0) return 'n';
  return '?';
}

// The absolute section comes first, then the name prefixes, then the flags.
char section_letter(const mox_section* section) {
  if (mox_is_abs_section(section)) return 'a';
  if (section->name != nullptr) {
    if (char letter = letter_from_prefix(section->name)) return letter;
  }
  return letter_from_section_flags(section->flags);
}

}  // namespace

// Undefined and common symbols have no output section. Otherwise the linked output section is
// used, then the section itself when output owns it, and otherwise a section of the same name in
// output.
const mox_section* _mox_output_section_of(mox* output, const mox_symbol* symbol) {
  const mox_section* section = symbol->section;
  if (section == nullptr || mox_is_und_section(section) || mox_is_com_section(section)) return nullptr;
  if (section->link_output_section != nullptr) return section->link_output_section;
  if (section->owner == output) return section;
  return mox_section_by_name(output, section->name);
}

// The order of checks decides the letter: common, undefined, indirect section, indirect function,
// weak, unique, and then the section letter. A symbol that is neither local nor global gives '?'.
char mox_symbol_class(const mox_symbol* symbol) {
  if (symbol == nullptr || symbol->section == nullptr) return '?';
  const mox_section* section = symbol->section;
  if ((section->flags & MOX_SEC_COMMON) != 0) return (section->flags & MOX_SEC_SMALL_DATA) != 0 ? 'c' : 'C';
  const mox_symbol_flags flags = symbol->flags;
  if (mox_is_und_section(section)) {
    if ((flags & MOX_SYM_WEAK) != 0) return (flags & MOX_SYM_OBJECT) != 0 ? 'v' : 'w';
    return 'U';
  }
  if (mox_is_ind_section(section)) return 'I';
  if ((flags & MOX_SYM_INDIRECT_FUNCTION) != 0) return 'i';
  if ((flags & MOX_SYM_WEAK) != 0) return (flags & MOX_SYM_OBJECT) != 0 ? 'V' : 'W';
  if ((flags & MOX_SYM_UNIQUE) != 0) return 'u';
  if ((flags & (MOX_SYM_LOCAL | MOX_SYM_GLOBAL)) == 0) return '?';
  const char letter = section_letter(section);
  // Only lowercase letters are raised, so a global in a code section gives 'T', while 'N' and '?'
  // stay as they are.
  if ((flags & MOX_SYM_GLOBAL) != 0 && letter >= 'a' && letter <= 'z') return static_cast<char>(letter - 'a' + 'A');
  return letter;
}

// Undefined classes 'U', 'w' and 'v' report value 0. Others add the section's vma, so value 0x10
// in a section at 0x800 reports 0x810.
void generic_describe_symbol(mox* /*handle*/, mox_symbol* symbol, mox_symbol_info* info) {
  info->type = mox_symbol_class(symbol);
  const bool undefined = info->type == 'U' || info->type == 'w' || info->type == 'v';
  const mox_vma base = symbol->section != nullptr ? symbol->section->vma : 0;
  info->value = undefined ? 0 : symbol->value + base;
  info->name = symbol->name == mox_corrupt_symbol_name ? "<corrupt>" : symbol->name;
}

}  // namespace libmox
