// Archive symbol maps: the System V, 64-bit and BSD readers, and the map writer.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "lib/archive/archive_internal.h"
#include "lib/core/bytes.h"
#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "lib/core/helpers.h"
#include "lib/core/recognise.h"
#include "lib/core/section.h"

namespace libmox {
namespace {

constexpr char sysv_map_name[] = "/               ";
constexpr char map64_name[] = "/SYM64/         ";
constexpr char bsd_map_name[] = "__.SYMDEF       ";
constexpr char bsd_map_slash_name[] = "__.SYMDEF/      ";
constexpr char bsd_map_prefix[] = "__.SYMDEF";
static_assert(sizeof sysv_map_name == AR_NAME_SIZE + 1 && sizeof map64_name == AR_NAME_SIZE + 1 &&
              sizeof bsd_map_name == AR_NAME_SIZE + 1 && sizeof bsd_map_slash_name == AR_NAME_SIZE + 1);

bool name_is(const char* field, const char* name) { return std::memcmp(field, name, AR_NAME_SIZE) == 0; }

struct map_header {
  std::uint64_t size;
  std::uint64_t extra;  // the bytes of a BSD 4.4 name in front of the data
};

// Reads the map member's header; its parsed size excludes a BSD 4.4 name the reader consumed.
std::optional<map_header> read_map_header(mox* archive) {
  auto* header = static_cast<mox_member_data*>(archive->target->read_member_header(archive));
  if (header == nullptr) return std::nullopt;
  const map_header read{header->parsed_size, header->extra_size};
  mox_heap_free(header);
  return read;
}

void set_map(mox* archive, map_layout kind, const std::uint8_t* bytes, std::uint64_t size, std::uint64_t count,
             std::uint64_t map_end) {
  mox_archive_data* data = archive_data_of(archive);
  data->map_kind = kind;
  data->map_bytes = bytes;
  data->map_size = size;
  data->map_entry_count = static_cast<std::uint32_t>(count);
  data->first_member_position = round_up_even(map_end);
  archive->has_symbol_map = 1;
}

// Reads `size` bytes at the current position and keeps none of them: what a map's names must
// pass when the map is read. An empty area is read too: in an archive member a read that starts
// at the member's end fails, whatever its size.
bool read_through(mox* archive, std::uint64_t size) {
  std::array<std::uint8_t, 16384> scratch;
  do {
    const std::uint64_t part = std::min<std::uint64_t>(size, scratch.size());
    if (mox_read(scratch.data(), part, archive) != static_cast<std::int64_t>(part)) return false;
    size -= part;
  } while (size != 0);
  return true;
}

// A map was once held as one block of decoded entries and their names, and one too large for a
// pool block made recognition end with "memory exhausted". The map is no longer held that way,
// but such a map still ends it so.
bool decoded_map_fits(std::uint64_t count, std::uint64_t names_size) {
  constexpr std::uint64_t entry = sizeof(mox_map_entry);
  if (count < MOX_MAX_POOL_REQUEST / entry && count * entry + names_size + 1 < MOX_MAX_POOL_REQUEST) return true;
  mox_set_error(MOX_ERR_NO_MEMORY);
  return false;
}

// The positions of a System V or 64-bit map, kept as read, and its names, read through; the
// names are found again by where they lie.
const std::uint8_t* read_positions_and_names(mox* archive, std::uint64_t count, unsigned width,
                                             std::uint64_t names_size) {
  const std::uint64_t positions_size = count * width;
  auto* positions = static_cast<std::uint8_t*>(_mox_read_into_pool(archive, positions_size, positions_size));
  if (positions == nullptr || !decoded_map_fits(count, names_size)) return nullptr;
  const std::int64_t names_position = mox_tell(archive);
  if (names_position < 0 || !read_through(archive, names_size)) return nullptr;
  mox_archive_data* data = archive_data_of(archive);
  data->map_names_position = static_cast<mox_file_ptr>(names_position);
  data->map_names_size = names_size;
  data->map_names = nullptr;
  return positions;
}

// A second "/" map may follow the first; the members start behind it.
void skip_second_sysv_map(mox* archive) {
  mox_archive_data* data = archive_data_of(archive);
  if (mox_seek(archive, static_cast<std::int64_t>(data->first_member_position), MOX_SEEK_SET) != 0) return;
  auto* header = static_cast<mox_member_data*>(archive->target->read_member_header(archive));
  if (header == nullptr) return;
  if (header->header[0] == '/' && header->header[1] == ' ')
    data->first_member_position += round_up_even(header->parsed_size + AR_HEADER_SIZE);
  mox_heap_free(header);
}

bool read_sysv_map(mox* archive, std::uint64_t start) {
  const std::optional<map_header> header = read_map_header(archive);
  if (!header) return false;
  const auto [size, extra] = *header;
  std::uint8_t raw_count[4];
  if (mox_read(raw_count, sizeof raw_count, archive) != static_cast<std::int64_t>(sizeof raw_count)) return false;
  const std::uint64_t count = get_b32(raw_count);
  const std::uint64_t limit = mox_file_size_limit(archive);
  if ((limit != 0 && size > limit) || size < 4 || size - 4 < 4 * count) {
    mox_set_error(MOX_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  const std::uint8_t* bytes = read_positions_and_names(archive, count, 4, size - 4 - 4 * count);
  if (bytes == nullptr) return false;
  set_map(archive, map_layout::sysv, bytes, 4 * count, count, start + AR_HEADER_SIZE + extra + size);
  skip_second_sysv_map(archive);
  return true;
}

bool read_map64(mox* archive, std::uint64_t start) {
  const std::optional<map_header> header = read_map_header(archive);
  if (!header) return false;
  const auto [size, extra] = *header;
  const std::uint64_t limit = mox_file_size_limit(archive);
  std::uint8_t raw_count[8];
  if ((limit != 0 && size > limit) ||
      mox_read(raw_count, sizeof raw_count, archive) != static_cast<std::int64_t>(sizeof raw_count)) {
    if (mox_get_error() != MOX_ERR_SYSTEM_CALL) mox_set_error(MOX_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  const std::uint64_t count = get_b64(raw_count);
  // The entry count is kept in 32 bits; larger maps are not supported.
  if (size < 8 || count > (size - 8) / 8 || count > UINT32_MAX) {
    mox_set_error(MOX_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  const std::uint8_t* bytes = read_positions_and_names(archive, count, 8, size - 8 - 8 * count);
  if (bytes == nullptr) {
    if (mox_get_error() != MOX_ERR_SYSTEM_CALL && mox_get_error() != MOX_ERR_NO_MEMORY)
      mox_set_error(MOX_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  set_map(archive, map_layout::map64, bytes, 8 * count, count, start + AR_HEADER_SIZE + extra + size);
  return true;
}

// Whether every entry of a BSD map names a string within the map; false (with the error set) when
// one does not.
bool bsd_entries_valid(mox* archive, const std::uint8_t* map, std::uint64_t size, std::uint64_t count,
                       std::uint64_t area) {
  const auto get32 = archive->target->header_get32;
  const std::uint64_t strings_size = size - (8 + area);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (get32(map + 4 + 8 * i) >= strings_size) {
      mox_set_error(MOX_ERR_MALFORMED_ARCHIVE);
      return false;
    }
  }
  return true;
}

bool read_bsd_map(mox* archive, std::uint64_t start) {
  const std::optional<map_header> header = read_map_header(archive);
  if (!header) return false;
  const auto [size, extra] = *header;
  if (size < 8) {
    mox_set_error(MOX_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  auto* map = static_cast<std::uint8_t*>(_mox_read_into_pool(archive, size + 1, size));
  if (map == nullptr) return false;
  map[size] = 0;
  const std::uint64_t area = archive->target->header_get32(map);
  if (area > size - 8 || area % 8 != 0) {
    mox_set_error(MOX_ERR_WRONG_FORMAT);
    mox_release(archive, map);
    return false;
  }
  const std::uint64_t count = area / 8;
  if (!decoded_map_fits(count, 0) || !bsd_entries_valid(archive, map, size, count, area)) {
    archive_data_of(archive)->map_entry_count = 0;
    mox_release(archive, map);
    return false;
  }
  set_map(archive, map_layout::bsd, map, size, count, start + AR_HEADER_SIZE + extra + size);
  return true;
}

// System V and 64-bit names follow one another behind the positions; when they run out, the
// remaining entries get the empty name at the end.
const char* nth_name(const char* names, const char* end, std::uint32_t index) {
  const char* cursor = names;
  for (std::uint32_t i = 0; i < index && cursor < end; ++i) cursor += std::strlen(cursor) + 1;
  return cursor < end ? cursor : end;
}

// The length in a name field that is exactly "#1/", decimal digits and spaces; nothing for any
// other name field ("#1/20x" names an ordinary member).
std::optional<std::uint64_t> bsd44_name_length(const char* field) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(field);
  std::size_t i = 3;
  while (i < AR_NAME_SIZE && bytes[i] >= '0' && bytes[i] <= '9') ++i;
  for (std::size_t j = i; j < AR_NAME_SIZE; ++j)
    if (bytes[j] != ' ') return std::nullopt;
  const std::optional<ar_number> length =
      parse_ar_number(std::span<const std::uint8_t>(bytes + 3, i - 3), 10, ar_sign::refused);
  if (!length) return std::nullopt;
  return static_cast<std::uint64_t>(length->value);
}

enum class bsd44_map_check : std::uint8_t { not_a_map, map, failed };

// Whether the last of a longer name's bytes is there: a read of it fails, as one of them all would,
// exactly when any is missing, and it costs one byte whatever length the header claims.
bool last_name_byte_present(mox* archive, std::uint64_t start, std::uint64_t length) {
  std::uint8_t last;
  return mox_read_at(archive, start + AR_HEADER_SIZE + length - 1, &last, 1);
}

// A BSD map may carry its name BSD 4.4 style: "#1/" and the length, the name in front of the data.
// llvm-ar writes "#1/12"; others write "#1/20" with a padded or sorted name. A name too short to
// hold "__.SYMDEF" is no map; any other is read, and a header or name cut short fails the map
// check whatever the length. Only the first 20 name bytes are compared.
bsd44_map_check is_bsd44_map(mox* archive, const char* field, std::uint64_t start) {
  const std::optional<std::uint64_t> length = bsd44_name_length(field);
  constexpr std::size_t prefix_length = sizeof bsd_map_prefix - 1;
  constexpr std::size_t classic_length = 20;
  if (!length || *length < prefix_length) return bsd44_map_check::not_a_map;
  std::array<std::uint8_t, AR_HEADER_SIZE + classic_length> head;
  const std::size_t wanted = AR_HEADER_SIZE + (*length < classic_length ? *length : classic_length);
  if (mox_read(head.data(), wanted, archive) != static_cast<std::int64_t>(wanted)) return bsd44_map_check::failed;
  if (*length > classic_length && !last_name_byte_present(archive, start, *length)) return bsd44_map_check::failed;
  if (mox_seek(archive, static_cast<std::int64_t>(start), MOX_SEEK_SET) != 0) return bsd44_map_check::failed;
  if (std::memcmp(head.data() + AR_HEADER_SIZE, bsd_map_prefix, prefix_length) != 0) return bsd44_map_check::not_a_map;
  return bsd44_map_check::map;
}

// The names and defining members of every symbol an output archive's map lists.
struct map_symbols {
  char** names = nullptr;
  mox** members = nullptr;
  std::uint64_t count = 0;
  std::uint64_t capacity = 0;
  std::uint64_t string_bytes = 0;

  map_symbols() = default;
  map_symbols(const map_symbols&) = delete;
  map_symbols& operator=(const map_symbols&) = delete;
  ~map_symbols() {
    for (std::uint64_t i = 0; i < count; ++i) mox_heap_free(names[i]);
    mox_heap_free(names);
    mox_heap_free(members);
  }
};

bool add_symbol(map_symbols& symbols, mox* member, const char* name) {
  if (symbols.count == symbols.capacity) {
    const std::uint64_t capacity = symbols.capacity == 0 ? 1024 : symbols.capacity * 2;
    auto** names = static_cast<char**>(mox_heap_resize(symbols.names, capacity * sizeof(char*)));
    if (names == nullptr) return false;
    symbols.names = names;
    auto** members = static_cast<mox**>(mox_heap_resize(symbols.members, capacity * sizeof(mox*)));
    if (members == nullptr) return false;
    symbols.members = members;
    symbols.capacity = capacity;
  }
  const std::size_t length = std::strlen(name);
  auto* copy = static_cast<char*>(mox_heap_alloc(length + 1));
  if (copy == nullptr) return false;
  std::memcpy(copy, name, length + 1);
  symbols.names[symbols.count] = copy;
  symbols.members[symbols.count] = member;
  ++symbols.count;
  symbols.string_bytes += length + 1;
  return true;
}

bool is_map_symbol(const mox_symbol* symbol) {
  constexpr mox_symbol_flags listed = MOX_SYM_GLOBAL | MOX_SYM_WEAK | MOX_SYM_INDIRECT | MOX_SYM_UNIQUE;
  if (symbol->section == nullptr || mox_is_und_section(symbol->section)) return false;
  return (symbol->flags & listed) != 0 || (symbol->section->flags & MOX_SEC_COMMON) != 0;
}

bool collect_member_symbols(map_symbols& symbols, mox* member) {
  if (!mox_recognise(member, MOX_FORMAT_OBJECT) || (member->flags & MOX_HAS_SYMBOLS) == 0) return true;
  const std::int64_t bound = member->target->symbol_table_bound(member);
  if (bound < 0) return false;
  auto** table = static_cast<mox_symbol**>(mox_heap_alloc(bound == 0 ? 1 : static_cast<std::uint64_t>(bound)));
  if (table == nullptr) return false;
  const std::int64_t count = member->target->read_symbol_table(member, table);
  bool ok = count >= 0;
  for (std::int64_t i = 0; ok && i < count; ++i)
    if (is_map_symbol(table[i])) ok = add_symbol(symbols, member, table[i]->name);
  mox_heap_free(table);
  return (void)member->target->free_cached_data(member), ok;
}

// Symbols were collected member by member in list order, so one walk over the members, laid out
// as the writer will write them, gives every symbol its member's header position.
void put_positions(mox* archive, const map_symbols& symbols, unsigned width, std::uint64_t first, std::uint8_t* out) {
  std::uint64_t position = first;
  std::uint64_t i = 0;
  for (mox* m = archive->first_written_member; m != nullptr; m = m->next_written_member) {
    for (; i < symbols.count && symbols.members[i] == m; ++i)
      width == 4 ? put_b32(position, out + 4 * i) : put_b64(position, out + 8 * i);
    const auto* data = static_cast<const mox_member_data*>(m->member_data);
    position += AR_HEADER_SIZE + (archive->thin_archive != 0 ? 0 : round_up_even(data->parsed_size));
  }
}

bool write_map_header(mox* archive, const char* name, long date, std::uint64_t size) {
  std::array<char, AR_HEADER_SIZE + 1> header;
  std::snprintf(header.data(), header.size(), "%-16s%-12ld%-6s%-6s%-8s%-10llu`\n", name, date, "0", "0", "0",
                static_cast<unsigned long long>(size));
  return mox_write(header.data(), AR_HEADER_SIZE, archive) == static_cast<std::int64_t>(AR_HEADER_SIZE);
}

std::uint64_t long_name_member_size(mox* archive) {
  char* table = nullptr;
  mox_size_type size = 0;
  const char* name = nullptr;
  if (!archive->target->build_long_name_table(archive, &table, &size, &name)) return 0;
  mox_heap_free(table);
  return size == 0 ? 0 : AR_HEADER_SIZE + round_up_even(size);
}

bool write_map(mox* archive, const map_symbols& symbols, unsigned width) {
  const std::uint64_t raw_size = width + width * symbols.count + symbols.string_bytes;
  const std::uint64_t size = width == 4 ? round_up_even(raw_size) : (raw_size + 7) / 8 * 8;
  const bool reproducible = (archive->flags & MOX_REPRODUCIBLE_OUTPUT) != 0;
  const long date = reproducible ? 0 : static_cast<long>(width == 4 ? std::time(nullptr) : mox_current_time(0));
  if (!write_map_header(archive, width == 4 ? "/" : "/SYM64/", date, size)) return false;
  std::vector<std::uint8_t> bytes(size, 0);
  width == 4 ? put_b32(symbols.count, bytes.data()) : put_b64(symbols.count, bytes.data());
  put_positions(archive, symbols, width, AR_MAGIC_SIZE + AR_HEADER_SIZE + size + long_name_member_size(archive),
                bytes.data() + width);
  std::uint64_t out = width + width * symbols.count;
  for (std::uint64_t i = 0; i < symbols.count; ++i) {
    const std::size_t length = std::strlen(symbols.names[i]) + 1;
    std::memcpy(bytes.data() + out, symbols.names[i], length);
    out += length;
  }
  return mox_write(bytes.data(), size, archive) == static_cast<std::int64_t>(size);
}

bool positions_fit_32_bits(mox* archive, const map_symbols& symbols) {
  std::uint64_t end = AR_MAGIC_SIZE + AR_HEADER_SIZE + 4 + 4 * symbols.count + symbols.string_bytes + 1 +
                      long_name_member_size(archive);
  for (mox* m = archive->first_written_member; m != nullptr; m = m->next_written_member) {
    if (end > UINT32_MAX) return false;
    end += AR_HEADER_SIZE;
    if (archive->thin_archive == 0)
      end += round_up_even(static_cast<const mox_member_data*>(m->member_data)->parsed_size);
  }
  return true;
}

}  // namespace

std::uint64_t archive_map_position(const mox* archive, std::uint32_t index) {
  const mox_archive_data& data = *archive_data_of(archive);
  const std::uint64_t at = std::uint64_t{index} * (data.map_kind == map_layout::sysv ? 4 : 8);
  switch (data.map_kind) {
    case map_layout::sysv:
      return get_b32(data.map_bytes + at);
    case map_layout::map64:
      return get_b64(data.map_bytes + at);
    case map_layout::bsd:
      return archive->target->header_get32(data.map_bytes + 4 + at + 4);
  }
  return 0;
}

std::optional<mox_map_entry> archive_map_entry(mox* archive, std::uint32_t index) {
  mox_archive_data& data = *archive_data_of(archive);
  const std::uint64_t position = archive_map_position(archive, index);
  if (data.map_kind == map_layout::bsd) {
    const std::uint64_t strings_at = 8 + 8 * std::uint64_t{data.map_entry_count};
    const std::uint64_t name = archive->target->header_get32(data.map_bytes + 4 + 8 * std::uint64_t{index});
    // The map carries a NUL behind its end, so every name ends within it.
    return mox_map_entry{reinterpret_cast<const char*>(data.map_bytes + strings_at + name), position};
  }
  if (data.map_names == nullptr) {
    if (mox_seek(archive, static_cast<std::int64_t>(data.map_names_position), MOX_SEEK_SET) != 0) return std::nullopt;
    auto* names = static_cast<char*>(_mox_read_into_pool(archive, data.map_names_size + 1, data.map_names_size));
    if (names == nullptr) return std::nullopt;
    names[data.map_names_size] = '\0';
    data.map_names = names;
  }
  return mox_map_entry{nth_name(data.map_names, data.map_names + data.map_names_size, index), position};
}

bool archive_write_symbol_map(mox* archive) {
  map_symbols symbols;
  for (mox* m = archive->first_written_member; m != nullptr; m = m->next_written_member)
    if (!collect_member_symbols(symbols, m)) return false;
  const bool ok = write_map(archive, symbols, positions_fit_32_bits(archive, symbols) ? 4 : 8);
  for (int attempt = 0; ok && attempt < 5; ++attempt) {
    if (archive->target->refresh_map_timestamp(archive)) break;
    _mox_diagnostic("warning: writing archive was slow: rewriting timestamp\n");
  }
  return ok;
}

bool archive_read_symbol_map(mox* archive) {
  const std::uint64_t start = archive_data_of(archive)->first_member_position;
  char field[AR_NAME_SIZE];
  const std::int64_t got = mox_read(field, sizeof field, archive);
  if (got == 0) {
    archive->has_symbol_map = 0;
    return true;
  }
  if (got != static_cast<std::int64_t>(sizeof field)) return false;
  if (mox_seek(archive, static_cast<std::int64_t>(start), MOX_SEEK_SET) != 0) return false;
  if (name_is(field, bsd_map_name) || name_is(field, bsd_map_slash_name)) return read_bsd_map(archive, start);
  if (name_is(field, sysv_map_name)) return read_sysv_map(archive, start);
  if (name_is(field, map64_name)) return read_map64(archive, start);
  if (is_bsd_name(reinterpret_cast<const std::uint8_t*>(field))) {
    const bsd44_map_check check = is_bsd44_map(archive, field, start);
    if (check == bsd44_map_check::failed) return false;
    if (check == bsd44_map_check::map) return read_bsd_map(archive, start);
  }
  archive->has_symbol_map = 0;
  return true;
}

}  // namespace libmox
