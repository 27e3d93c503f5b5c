// The Tektronix extended hex target: data records fill a sparse memory image, symbol records
// name sections over it, and the writer turns the image and the symbols back into records.
#include "lib/formats/tekhex/tekhex.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "lib/core/bytes.h"
#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "lib/formats/text/hex_text.h"

namespace libmox {
namespace {

constexpr mox_vma CHUNK_SIZE = 0x2000;
constexpr mox_vma SPAN_SIZE = 32;
constexpr std::size_t SPANS_PER_CHUNK = CHUNK_SIZE / SPAN_SIZE;
static_assert(SPANS_PER_CHUNK == 256);

/// 8 KiB of the memory image. Only the 32-byte spans that hold a stored byte have room, kept in
/// the order they were first stored, so that records spread thinly over the address space cost
/// what they carry rather than 8 KiB each. Chunks hang in a balanced search tree by base address
/// and, newest first, in the list the writer walks.
struct tekhex_chunk {
  tekhex_chunk* next;
  tekhex_chunk* left;
  tekhex_chunk* right;
  std::uint8_t* spans;  // span_capacity spans of SPAN_SIZE bytes
  mox_vma base;
  std::uint16_t span_count;
  std::uint16_t span_capacity;
  std::uint8_t height;
  std::array<std::uint64_t, SPANS_PER_CHUNK / 64> present;  // which spans hold stored bytes
  std::array<std::uint8_t, SPANS_PER_CHUNK> slot;           // where a present span lies in `spans`

  [[nodiscard]] bool has_span(std::size_t span) const { return (present[span / 64] >> (span % 64) & 1) != 0; }
  [[nodiscard]] std::uint8_t* span_bytes(std::size_t span) const { return spans + slot[span] * SPAN_SIZE; }
};

struct tekhex_symbol {
  mox_symbol symbol;
  tekhex_symbol* previous;
};

/// The handle's private record.
struct tekhex_data {
  text_piece_queue pieces;
  unsigned record_type;
  tekhex_symbol* symbols;  // newest first
  tekhex_chunk* chunks;    // newest first
  tekhex_chunk* root;      // the same chunks as a search tree
  tekhex_chunk* last_used;
};

[[nodiscard]] unsigned height_of(const tekhex_chunk* c) {
  return c != nullptr ? c->height : 0;
}

void update_height(tekhex_chunk* c) {
  const unsigned left = height_of(c->left);
  const unsigned right = height_of(c->right);
  c->height = static_cast<std::uint8_t>(1 + (left > right ? left : right));
}

[[nodiscard]] tekhex_chunk* rotate_right(tekhex_chunk* c) {
  tekhex_chunk* l = c->left;
  c->left = l->right;
  l->right = c;
  update_height(c);
  update_height(l);
  return l;
}

[[nodiscard]] tekhex_chunk* rotate_left(tekhex_chunk* c) {
  tekhex_chunk* r = c->right;
  c->right = r->left;
  r->left = c;
  update_height(c);
  update_height(r);
  return r;
}

// Keeps the two sides of every chunk within one level of each other, so that a lookup costs
// the logarithm of the chunk count whatever order the addresses come in.
[[nodiscard]] tekhex_chunk* rebalance(tekhex_chunk* c) {
  update_height(c);
  const int balance = static_cast<int>(height_of(c->left)) - static_cast<int>(height_of(c->right));
  if (balance > 1) {
    if (height_of(c->left->left) < height_of(c->left->right)) c->left = rotate_left(c->left);
    return rotate_right(c);
  }
  if (balance < -1) {
    if (height_of(c->right->right) < height_of(c->right->left)) c->right = rotate_right(c->right);
    return rotate_left(c);
  }
  return c;
}

[[nodiscard]] tekhex_chunk* insert_chunk(tekhex_chunk* root, tekhex_chunk* fresh) {
  if (root == nullptr) return fresh;
  if (fresh->base < root->base)
    root->left = insert_chunk(root->left, fresh);
  else
    root->right = insert_chunk(root->right, fresh);
  return rebalance(root);
}

// Long runs of data stay in one chunk, so the last one found is tried first.
[[nodiscard]] tekhex_chunk* find_chunk(tekhex_data* data, mox_vma address) {
  const mox_vma base = address & ~(CHUNK_SIZE - 1);
  if (data->last_used != nullptr && data->last_used->base == base) return data->last_used;
  for (tekhex_chunk* c = data->root; c != nullptr; c = base < c->base ? c->left : c->right) {
    if (c->base != base) continue;
    data->last_used = c;
    return c;
  }
  return nullptr;
}

[[nodiscard]] tekhex_chunk* find_or_add_chunk(mox* handle, tekhex_data* data, mox_vma address) {
  if (tekhex_chunk* c = find_chunk(data, address)) return c;
  auto* c = pool_new<tekhex_chunk>(handle);
  if (c == nullptr) return nullptr;
  c->base = address & ~(CHUNK_SIZE - 1);
  c->height = 1;
  c->next = data->chunks;
  data->chunks = c;
  data->root = insert_chunk(data->root, c);
  data->last_used = c;
  return c;
}

// Room for a chunk's spans grows fourfold, so that a dense chunk copies little and a sparse one
// holds little.
constexpr std::uint16_t SPAN_GROWTH = 4;

[[nodiscard]] std::uint8_t* add_span(mox* handle, tekhex_chunk* c, std::size_t span) {
  if (c->span_count == c->span_capacity) {
    const auto capacity = static_cast<std::uint16_t>(
        c->span_capacity == 0 ? 1 : std::min<std::size_t>(SPANS_PER_CHUNK, c->span_capacity * SPAN_GROWTH));
    auto* spans = static_cast<std::uint8_t*>(mox_alloc_zeroed(handle, capacity * SPAN_SIZE));
    if (spans == nullptr) return nullptr;
    if (c->span_count != 0) std::memcpy(spans, c->spans, c->span_count * SPAN_SIZE);
    c->spans = spans;
    c->span_capacity = capacity;
  }
  c->slot[span] = static_cast<std::uint8_t>(c->span_count++);
  c->present[span / 64] |= std::uint64_t{1} << (span % 64);
  return c->span_bytes(span);
}

// Zero bytes are never stored: the image reads as zero wherever nothing was put.
[[nodiscard]] bool store_byte(mox* handle, tekhex_data* data, mox_vma address, std::uint8_t byte) {
  if (byte == 0) return true;
  tekhex_chunk* c = find_or_add_chunk(handle, data, address);
  if (c == nullptr) return false;
  const mox_vma at = address - c->base;
  const std::size_t span = at / SPAN_SIZE;
  std::uint8_t* bytes = c->has_span(span) ? c->span_bytes(span) : add_span(handle, c, span);
  if (bytes == nullptr) return false;
  bytes[at % SPAN_SIZE] = byte;
  return true;
}

// Copies `count` image bytes of one chunk from `at` on; spans that hold nothing read as zero.
void copy_from_chunk(const tekhex_chunk* c, mox_vma at, std::uint8_t* out, mox_size_type count) {
  while (count != 0) {
    const std::size_t span = at / SPAN_SIZE;
    const mox_vma within = at % SPAN_SIZE;
    const mox_size_type step = SPAN_SIZE - within < count ? SPAN_SIZE - within : count;
    if (c != nullptr && c->has_span(span))
      std::memcpy(out, c->span_bytes(span) + within, step);
    else
      std::memset(out, 0, step);
    out += step;
    at += step;
    count -= step;
  }
}

/// Reads the fields of one record body, which ends in a NUL.
struct body_cursor {
  const std::uint8_t* at;
  const std::uint8_t* end;

  [[nodiscard]] bool at_end() const { return at == end || *at == '\0'; }
  [[nodiscard]] std::size_t left() const { return static_cast<std::size_t>(end - at); }

  // A digit saying how many characters follow; 0 stands for 16.
  [[nodiscard]] bool field_length(unsigned& length) {
    if (at == end || !is_hex_digit(*at)) return false;
    length = hex_value(*at++);
    if (length == 0) length = 16;
    return length <= left();
  }
  [[nodiscard]] bool value(mox_vma& out) {
    unsigned length = 0;
    if (!field_length(length)) return false;
    out = 0;
    for (unsigned i = 0; i < length; ++i, ++at) {
      if (!is_hex_digit(*at)) return false;
      out = out << 4 | hex_value(*at);
    }
    return true;
  }
  [[nodiscard]] bool name(const std::uint8_t*& text, unsigned& length) {
    if (!field_length(length)) return false;
    text = at;
    at += length;
    return true;
  }
};

[[nodiscard]] bool read_data_record(mox* handle, tekhex_data* data, body_cursor body) {
  mox_vma address = 0;
  if (!body.value(address)) return false;
  for (; body.left() >= 2 && body.at[0] != '\0' && body.at[1] != '\0'; body.at += 2, ++address)
    if (!store_byte(handle, data, address, static_cast<std::uint8_t>(hex_byte(body.at)))) return false;
  return true;
}

[[nodiscard]] bool is_standard(const mox_section* s) {
  return mox_is_abs_section(s) || mox_is_com_section(s) || mox_is_und_section(s) || mox_is_ind_section(s);
}

[[nodiscard]] bool read_range(mox_section* section, body_cursor& body) {
  mox_vma start = 0;
  mox_vma end = 0;
  if (!body.value(start) || !body.value(end)) return false;
  if (is_standard(section)) return true;
  if (end < start) end = start;
  const mox_size_type size = end - start;
  // Such sizes come only from damaged files.
  if ((size & 0x80000000u) != 0) return false;
  section->vma = start;
  section->size = size;
  section->flags = MOX_SEC_ALLOCATED | MOX_SEC_LOADED | MOX_SEC_HAS_CONTENTS;
  return true;
}

/// One symbol record's section, and the alternate that takes its symbols of the other kind.
struct record_sections {
  mox_section* section;
  mox_section* alternate;
};

// Code symbols in a data section (and data symbols in a code section) go to a second section
// of the same name, so that each section keeps one kind.
[[nodiscard]] mox_section* section_for_kind(mox* handle, record_sections& r, mox_section_flags kind, mox_section_flags other) {
  mox_section* s = r.section;
  if (is_standard(s)) return s;
  if ((s->flags & other) == 0) {
    s->flags |= kind;
    return s;
  }
  if (r.alternate == nullptr) r.alternate = mox_section_next_by_name(handle, s);
  if (r.alternate == nullptr) r.alternate = mox_section_create_duplicate(handle, s->name, (s->flags & ~other) | kind);
  return r.alternate;
}

[[nodiscard]] mox_section* symbol_section(mox* handle, record_sections& r, std::uint8_t type) {
  switch (type) {
    case '2':
    case '6': return &mox_abs_section;
    case '3':
    case '7': return section_for_kind(handle, r, MOX_SEC_CODE, MOX_SEC_DATA);
    case '4':
    case '8': return section_for_kind(handle, r, MOX_SEC_DATA, MOX_SEC_CODE);
    default: return r.section;
  }
}

[[nodiscard]] bool read_symbol(mox* handle, tekhex_data* data, record_sections& r, std::uint8_t type, body_cursor& body) {
  mox_symbol* symbol = handle->target->new_empty_symbol(handle);
  if (symbol == nullptr) return false;
  auto* t = reinterpret_cast<tekhex_symbol*>(symbol);
  t->previous = data->symbols;
  data->symbols = t;
  ++handle->symbol_count;
  handle->flags |= MOX_HAS_SYMBOLS;
  const std::uint8_t* text = nullptr;
  unsigned length = 0;
  if (!body.name(text, length)) return false;
  auto* name = static_cast<char*>(mox_alloc(handle, length + 1));
  if (name == nullptr) return false;
  std::memcpy(name, text, length);
  name[length] = '\0';
  symbol->name = name;
  symbol->flags = type == '6' || type == '7' || type == '8' ? MOX_SYM_LOCAL : MOX_SYM_GLOBAL;
  symbol->section = symbol_section(handle, r, type);
  if (symbol->section == nullptr) return false;
  mox_vma value = 0;
  if (!body.value(value)) return false;
  symbol->value = value - r.section->vma;
  return true;
}

[[nodiscard]] bool is_symbol_type(std::uint8_t c) {
  return c == '0' || c == '2' || c == '3' || c == '4' || c == '6' || c == '7' || c == '8';
}

[[nodiscard]] bool read_symbol_record(mox* handle, tekhex_data* data, body_cursor body) {
  const std::uint8_t* text = nullptr;
  unsigned length = 0;
  if (!body.name(text, length)) return false;
  auto* name = static_cast<char*>(mox_alloc(handle, length + 1));
  if (name == nullptr) return false;
  std::memcpy(name, text, length);
  name[length] = '\0';
  mox_section* section = mox_section_by_name(handle, name);
  if (section == nullptr) section = mox_section_get_or_create(handle, name);
  if (section == nullptr) return false;
  record_sections r{section, nullptr};
  while (!body.at_end()) {
    const std::uint8_t item = *body.at++;
    if (item == '1') {
      if (!read_range(section, body)) return false;
      continue;
    }
    if (!is_symbol_type(item)) return false;
    if (!read_symbol(handle, data, r, item, body)) return false;
  }
  return true;
}

enum class step : std::uint8_t { go_on, done, failed };

[[nodiscard]] step scan_record(mox* handle, tekhex_data* data, text_window& window) {
  std::array<std::uint8_t, 5> head;
  if (!window.take(head.data(), head.size())) return step::failed;
  // The rest of a file whose length field is not hex is not read.
  if (!is_hex_digit(head[0]) || !is_hex_digit(head[1])) return step::done;
  const unsigned body_length = hex_byte(head.data()) - 5u;
  if (body_length >= 255) return step::failed;
  std::array<std::uint8_t, 256> body;
  if (!window.take(body.data(), body_length)) return step::failed;
  body[body_length] = '\0';
  const body_cursor cursor{body.data(), body.data() + body_length};
  bool ok = true;
  if (head[2] == '6') ok = read_data_record(handle, data, cursor);
  if (head[2] == '3') ok = read_symbol_record(handle, data, cursor);
  return ok ? step::go_on : step::failed;
}

[[nodiscard]] bool tekhex_scan_file(mox* handle, tekhex_data* data) {
  text_window window(handle);
  if (!window.start(0)) return false;
  for (;;) {
    if (window.skip_to('%') < 0) return !window.failed();
    const step next = scan_record(handle, data, window);
    if (next != step::go_on) return next == step::done;
  }
}

[[nodiscard]] tekhex_data* new_tekhex_data(mox* handle) {
  auto* data = pool_new<tekhex_data>(handle);
  if (data != nullptr) data->record_type = 1;
  return data;
}

[[nodiscard]] mox_cleanup_fn tekhex_recognise_object(mox* handle) {
  std::array<std::uint8_t, 4> head;
  if (!mox_read_at(handle, 0, head.data(), head.size())) return nullptr;
  // Not a Tekhex file; the error stays as it was.
  if (head[0] != '%' || !is_hex_digit(head[1]) || !is_hex_digit(head[2]) || !is_hex_digit(head[3])) return nullptr;
  tekhex_data* data = new_tekhex_data(handle);
  if (data == nullptr) return nullptr;
  handle->format_data = data;
  if (tekhex_scan_file(handle, data)) return generic_noop_cleanup;
  handle->format_data = nullptr;
  mox_release(handle, data);
  return nullptr;
}

[[nodiscard]] bool allocated_or_loaded(const mox_section* section) {
  return (section->flags & (MOX_SEC_ALLOCATED | MOX_SEC_LOADED)) != 0;
}

// Section bytes live in the image at the section's address plus the offset within it.
[[nodiscard]] bool tekhex_read_section_contents(mox* handle, mox_section* section, void* buffer, mox_file_ptr offset,
                                  mox_size_type count) {
  if (!allocated_or_loaded(section)) return false;
  if (offset < 0 || !range_fits(static_cast<std::uint64_t>(offset), count, section->size)) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return false;
  }
  auto* data = static_cast<tekhex_data*>(handle->format_data);
  auto* out = static_cast<std::uint8_t*>(buffer);
  mox_vma address = section->vma + static_cast<mox_vma>(offset);
  for (mox_size_type done = 0; done < count;) {
    const mox_vma within = address & (CHUNK_SIZE - 1);
    const mox_size_type step = CHUNK_SIZE - within < count - done ? CHUNK_SIZE - within : count - done;
    const tekhex_chunk* c = data != nullptr ? find_chunk(data, address) : nullptr;
    copy_from_chunk(c, within, out + done, step);
    done += step;
    address += step;
  }
  return true;
}

[[nodiscard]] bool tekhex_write_section_contents(mox* handle, mox_section* section, const void* bytes, mox_file_ptr offset,
                                   mox_size_type count) {
  if (!allocated_or_loaded(section)) return false;
  if (offset < 0) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return false;
  }
  auto* data = static_cast<tekhex_data*>(handle->format_data);
  const auto* in = static_cast<const std::uint8_t*>(bytes);
  const mox_vma address = section->vma + static_cast<mox_vma>(offset);
  for (mox_size_type i = 0; i < count; ++i)
    if (!store_byte(handle, data, address + i, in[i])) return false;
  return true;
}

[[nodiscard]] std::int64_t tekhex_symbol_table_bound(mox* handle) {
  return static_cast<std::int64_t>((std::uint64_t{handle->symbol_count} + 1) * sizeof(mox_symbol*));
}

// The list holds the newest symbol first, so the table is filled from its end.
[[nodiscard]] std::int64_t tekhex_read_symbol_table(mox* handle, mox_symbol** table) {
  const auto* data = static_cast<const tekhex_data*>(handle->format_data);
  std::uint32_t index = handle->symbol_count;
  table[index] = nullptr;
  for (tekhex_symbol* s = data != nullptr ? data->symbols : nullptr; s != nullptr && index > 0; s = s->previous)
    table[--index] = &s->symbol;
  return handle->symbol_count;
}

[[nodiscard]] mox_symbol* tekhex_new_empty_symbol(mox* handle) {
  auto* symbol = pool_new<tekhex_symbol>(handle);
  if (symbol == nullptr) return nullptr;
  symbol->symbol.owner = handle;
  return &symbol->symbol;
}

// Writing.

[[nodiscard]] bool tekhex_create_object(mox* handle) {
  tekhex_data* data = new_tekhex_data(handle);
  if (data == nullptr) return false;
  handle->format_data = data;
  return true;
}

/// Checksum values of the characters records are written in; every other character counts 0.
constexpr std::array<std::uint8_t, 256> checksum_values = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 10; ++c) table['0' + c] = static_cast<std::uint8_t>(c);
  for (int c = 0; c < 26; ++c) {
    table['A' + c] = static_cast<std::uint8_t>(10 + c);
    table['a' + c] = static_cast<std::uint8_t>(40 + c);
  }
  table['$'] = 36;
  table['%'] = 37;
  table['.'] = 38;
  table['_'] = 39;
  return table;
}();
static_assert(checksum_values['z'] == 65 && checksum_values['_'] == 39 && checksum_values['@'] == 0);

/// The body of one record being built.
struct record_body {
  std::array<char, 256> text;
  std::size_t length;

  void put(char c) {
    if (length < text.size()) text[length++] = c;
  }
  // The number of significant hex digits (16 written as 0), then the digits.
  void put_value(mox_vma value) {
    unsigned digits = 1;
    while (digits < 16 && (value >> (4 * digits)) != 0) ++digits;
    put(upper_hex_digits[digits & 0xF]);
    for (unsigned i = digits; i-- > 0;) put(upper_hex_digits[(value >> (4 * i)) & 0xF]);
  }
  // The length digit (16 and longer written as 0, with 16 characters kept), then the characters.
  void put_name(const char* name) {
    std::size_t n = std::strlen(name);
    if (n == 0) {
      put('1');
      put('$');
      return;
    }
    if (n > 16) n = 16;
    put(upper_hex_digits[n & 0xF]);
    for (std::size_t i = 0; i < n; ++i) put(name[i]);
  }
};

void put_record(text_sink& out, char type, const record_body& body) {
  char head[6];
  const unsigned length = static_cast<unsigned>(body.length) + 5;
  head[0] = '%';
  head[1] = upper_hex_digits[(length >> 4) & 0xF];
  head[2] = upper_hex_digits[length & 0xF];
  head[3] = type;
  unsigned sum = checksum_values[static_cast<std::uint8_t>(head[1])] + checksum_values[static_cast<std::uint8_t>(head[2])] +
                 checksum_values[static_cast<std::uint8_t>(type)];
  for (std::size_t i = 0; i < body.length; ++i) sum += checksum_values[static_cast<std::uint8_t>(body.text[i])];
  head[4] = upper_hex_digits[(sum >> 4) & 0xF];
  head[5] = upper_hex_digits[sum & 0xF];
  out.put(head, sizeof head);
  out.put(body.text.data(), body.length);
  out.put_char('\n');
}

void put_image(const tekhex_data* data, text_sink& out) {
  for (const tekhex_chunk* c = data->chunks; c != nullptr; c = c->next) {
    for (std::size_t span = 0; span < SPANS_PER_CHUNK; ++span) {
      if (!c->has_span(span)) continue;
      record_body body{};
      body.put_value(c->base + span * SPAN_SIZE);
      const std::uint8_t* bytes = c->span_bytes(span);
      for (std::size_t i = 0; i < SPAN_SIZE; ++i) {
        const std::uint8_t byte = bytes[i];
        body.put(upper_hex_digits[byte >> 4]);
        body.put(upper_hex_digits[byte & 0xF]);
      }
      put_record(out, '6', body);
    }
  }
}

// The symbol type written for a symbol class; 0 for classes the format cannot say.
[[nodiscard]] char type_of_class(char symbol_class) {
  switch (symbol_class) {
    case 'A': return '2';
    case 'a': return '6';
    case 'D':
    case 'B':
    case 'O': return '4';
    case 'd':
    case 'b':
    case 'o': return '8';
    case 'T': return '3';
    case 't': return '7';
    default: return 0;
  }
}

void put_symbols(mox* handle, text_sink& out) {
  for (std::uint32_t i = 0; handle->output_symbols != nullptr && i < handle->symbol_count; ++i) {
    const mox_symbol* symbol = handle->output_symbols[i];
    if (symbol == nullptr) break;
    // A record without a type character would not read back; such symbols are left out.
    const char type = type_of_class(mox_symbol_class(symbol));
    const mox_section* section = _mox_output_section_of(handle, symbol);
    if (type == 0 || section == nullptr) continue;
    record_body body{};
    body.put_name(section->name);
    body.put(type);
    body.put_name(symbol->name);
    body.put_value(symbol->value + section->vma);
    put_record(out, '3', body);
  }
}

[[nodiscard]] bool tekhex_write_object(mox* handle) {
  const auto* data = static_cast<const tekhex_data*>(handle->format_data);
  text_sink out(handle);
  put_image(data, out);
  for (const mox_section* s = handle->sections; s != nullptr; s = s->next) {
    record_body body{};
    body.put_name(s->name);
    body.put('1');
    body.put_value(s->vma);
    body.put_value(s->vma + s->size);
    put_record(out, '3', body);
  }
  put_symbols(handle, out);
  out.put("%0781010\n");
  // The format offers no way to report a short write other than stopping.
  if (!out.finish()) MOX_INTERNAL_ERROR("out");
  return true;
}

consteval mox_target tekhex_target() {
  mox_target t = generic_target("tekhex", MOX_FLAVOUR_TEKHEX, MOX_UNKNOWN_ENDIAN);
  t.handle_flags_mask = MOX_EXECUTABLE | MOX_HAS_SYMBOLS;
  t.section_flags_mask = 0x173;
  t.recognise_as[MOX_FORMAT_OBJECT] = tekhex_recognise_object;
  t.create_as[MOX_FORMAT_OBJECT] = tekhex_create_object;
  t.finish_output_as[MOX_FORMAT_OBJECT] = tekhex_write_object;
  t.read_section_contents = tekhex_read_section_contents;
  t.write_section_contents = tekhex_write_section_contents;
  t.symbol_table_bound = tekhex_symbol_table_bound;
  t.read_symbol_table = tekhex_read_symbol_table;
  t.new_empty_symbol = tekhex_new_empty_symbol;
  t.set_arch_and_machine = text_set_arch_and_machine;
  return t;
}

}  // namespace

constexpr mox_target tekhex_vec = tekhex_target();
static_assert(all_slots_filled(tekhex_vec));

}  // namespace libmox
