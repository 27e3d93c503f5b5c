// Target vectors: one constant record per file format, the generic slot fillers and the generic base.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>

#include "lib/core/arch.h"
#include "lib/core/bytes.h"
#include "lib/core/helpers.h"
#include "lib/core/section.h"
#include "mox/mox.h"

namespace libmox {

/// A relocation type as the readers name it.
struct mox_reloc_howto {
  unsigned type;
  const char* name;
};

/// What a recogniser returns on success: run when the handle later gives up the result.
using mox_cleanup_fn = void (*)(mox* handle);
using mox_recognise_fn = mox_cleanup_fn (*)(mox* handle);
using mox_handle_fn = bool (*)(mox* handle);

/// The first bytes of an archive file of one kind.
using mox_archive_magic = std::array<char, 8>;

struct mox_target {
  const char* name;
  mox_flavour flavour;
  mox_endian data_order;
  mox_endian header_order;
  mox_flagword handle_flags_mask;
  mox_section_flags section_flags_mask;
  char symbol_prefix;
  char member_pad_char;
  std::uint8_t member_name_max;
  std::uint8_t recognition_priority;
  bool keeps_section_symbols;
  // Facts recognition needs about a format without naming it.
  bool only_when_named;        // never tried in a search, and has no archives even when named
  bool knows_no_architecture;  // its handles match any architecture
  bool lto_plugin;             // claims nothing once another target has matched
  // Whether the archive recogniser refuses a file that does not begin with one of archive_magics
  // before it reads anything else or changes the handle. all_slots_filled checks that the
  // recogniser in the slot is the one that vouches for it, magic_first_recogniser.
  bool archive_magic_first;
  mox_recognise_fn magic_first_recogniser;
  // The magics that recogniser accepts at the start of a file; none when it reads no archives.
  std::span<const mox_archive_magic> archive_magics;
  // Whether free_cached_data frees something of the format's own besides the handle's pool, so
  // that a handle going away must call it (the generic routine only keeps the name for a handle
  // that lives on).
  bool has_own_cached_data;

  std::uint64_t (*data_get64)(const void*);
  std::int64_t (*data_get_signed64)(const void*);
  void (*data_put64)(std::uint64_t, void*);
  std::uint64_t (*data_get32)(const void*);
  std::int64_t (*data_get_signed32)(const void*);
  void (*data_put32)(std::uint64_t, void*);
  std::uint64_t (*data_get16)(const void*);
  std::int64_t (*data_get_signed16)(const void*);
  void (*data_put16)(std::uint64_t, void*);
  std::uint64_t (*header_get64)(const void*);
  std::int64_t (*header_get_signed64)(const void*);
  void (*header_put64)(std::uint64_t, void*);
  std::uint64_t (*header_get32)(const void*);
  std::int64_t (*header_get_signed32)(const void*);
  void (*header_put32)(std::uint64_t, void*);
  std::uint64_t (*header_get16)(const void*);
  std::int64_t (*header_get_signed16)(const void*);
  void (*header_put16)(std::uint64_t, void*);

  std::array<mox_recognise_fn, 4> recognise_as;
  std::array<mox_handle_fn, 4> create_as;
  std::array<mox_handle_fn, 4> finish_output_as;

  // generic
  bool (*close_and_release)(mox* handle);
  bool (*free_cached_data)(mox* handle);
  bool (*section_created)(mox* handle, mox_section* section);
  bool (*read_section_contents)(mox* handle, mox_section* section, void* buffer, mox_file_ptr offset,
                                mox_size_type count);
  /// Called before a section is read whole: sets up decompression that MOX_DECOMPRESS, set after
  /// the sections were read, now asks for.
  bool (*prepare_whole_read)(mox* handle, mox_section* section);

  // core files
  const char* (*core_command)(mox* handle);
  int (*core_signal)(mox* handle);
  bool (*core_matches_executable)(mox* core, mox* executable);
  int (*core_pid)(mox* handle);

  // archives
  bool (*read_symbol_map)(mox* archive);
  bool (*read_long_name_table)(mox* archive);
  bool (*build_long_name_table)(mox* archive, char** table, mox_size_type* size, const char** name);
  void (*shorten_member_name)(mox* archive, const char* path, char* header);
  bool (*write_symbol_map)(mox* archive);
  void* (*read_member_header)(mox* archive);
  bool (*write_member_header)(mox* archive, mox* member);
  mox* (*next_member)(mox* archive, mox* previous);
  mox* (*member_at_index)(mox* archive, std::uint64_t index);
  int (*stat_member)(mox* member, mox_stat_info* info);
  bool (*refresh_map_timestamp)(mox* archive);

  // symbols
  std::int64_t (*symbol_table_bound)(mox* handle);
  std::int64_t (*read_symbol_table)(mox* handle, mox_symbol** table);
  /// Calls the visitor on every symbol read_symbol_table would return, in the same order, and
  /// gives the same count or failure. The records live only during their visit, so a reader
  /// may hold a bounded window of the table rather than all of it.
  std::int64_t (*visit_symbol_table)(mox* handle, mox_symbol_visitor visitor, void* argument);
  mox_symbol* (*new_empty_symbol)(mox* handle);
  /// The size of a symbol this target's symbol table gave.
  mox_size_type (*symbol_size)(const mox_symbol* symbol);
  void (*print_symbol)(mox* handle, FILE* stream, mox_symbol* symbol, int style);
  void (*describe_symbol)(mox* handle, mox_symbol* symbol, mox_symbol_info* info);
  bool (*is_local_label)(mox* handle, const char* name);
  bool (*is_special_symbol)(mox* handle, mox_symbol* symbol);

  // relocation names
  const void* (*howto_by_code)(mox* handle, int code);
  const void* (*howto_by_name)(mox* handle, const char* name);

  // writing
  bool (*set_arch_and_machine)(mox* handle, mox_architecture architecture, std::uint32_t machine);
  bool (*write_section_contents)(mox* handle, mox_section* section, const void* data, mox_file_ptr offset,
                                 mox_size_type count);

  // dynamic objects
  std::int64_t (*dynamic_symbol_table_bound)(mox* handle);
  std::int64_t (*read_dynamic_symbols)(mox* handle, mox_symbol** table);

  const mox_target* alternative_target;
  const void* backend_data;
};

// Generic target slots. The "wrong format" and "invalid operation" ones set that error.
[[nodiscard]] mox_cleanup_fn generic_recognise_wrong_format(mox* handle);
/// The clean-up routine of a recogniser that attaches nothing beyond pool memory.
void generic_noop_cleanup(mox* handle);
[[nodiscard]] bool generic_invalid_operation(mox* handle);
[[nodiscard]] bool generic_true(mox* handle);
[[nodiscard]] bool generic_nothing_to_prepare(mox* handle, mox_section* section);
[[nodiscard]] bool generic_close_and_release(mox* handle);
[[nodiscard]] const char* generic_core_command(mox* handle);
[[nodiscard]] int generic_core_signal(mox* handle);
[[nodiscard]] bool generic_core_matches_executable(mox* core, mox* executable);
[[nodiscard]] int generic_core_pid(mox* handle);
[[nodiscard]] bool generic_read_symbol_map(mox* archive);
[[nodiscard]] bool generic_read_long_name_table(mox* archive);
[[nodiscard]] bool generic_build_long_name_table(mox* archive, char** table, mox_size_type* size, const char** name);
void generic_shorten_member_name(mox* archive, const char* path, char* header);
[[nodiscard]] bool generic_write_symbol_map(mox* archive);
[[nodiscard]] void* generic_read_member_header(mox* archive);
[[nodiscard]] bool generic_write_member_header(mox* archive, mox* member);
[[nodiscard]] mox* generic_next_member(mox* archive, mox* previous);
[[nodiscard]] mox* generic_member_at_index(mox* archive, std::uint64_t index);
[[nodiscard]] int generic_stat_member(mox* member, mox_stat_info* info);
[[nodiscard]] std::int64_t generic_no_symbols_bound(mox* handle);
[[nodiscard]] std::int64_t generic_no_symbols_read(mox* handle, mox_symbol** table);
/// Visits through a whole table from the target's symbol_table_bound and read_symbol_table.
[[nodiscard]] std::int64_t generic_visit_symbol_table(mox* handle, mox_symbol_visitor visitor, void* argument);
[[nodiscard]] std::int64_t generic_invalid_symbols_bound(mox* handle);
[[nodiscard]] std::int64_t generic_invalid_symbols_read(mox* handle, mox_symbol** table);
void generic_print_symbol(mox* handle, FILE* stream, mox_symbol* symbol, int style);
void generic_describe_nothing(mox* handle, mox_symbol* symbol, mox_symbol_info* info);
/// The size of a common symbol (its value); 0 for others, whose formats keep no size.
[[nodiscard]] mox_size_type generic_symbol_size(const mox_symbol* symbol);
[[nodiscard]] bool generic_is_local_label(mox* handle, const char* name);
[[nodiscard]] bool generic_false_local_label(mox* handle, const char* name);
[[nodiscard]] bool generic_is_special_symbol(mox* handle, mox_symbol* symbol);
[[nodiscard]] const void* generic_howto_by_code(mox* handle, int code);
[[nodiscard]] const void* generic_howto_by_name(mox* handle, const char* name);
[[nodiscard]] bool generic_set_arch_and_machine(mox* handle, mox_architecture architecture, std::uint32_t machine);
[[nodiscard]] bool generic_write_section_contents(mox* handle, mox_section* section, const void* data,
                                                  mox_file_ptr offset, mox_size_type count);
[[nodiscard]] bool generic_cannot_write_section_contents(mox* handle, mox_section* section, const void* data,
                                                         mox_file_ptr offset, mox_size_type count);

/// A vector with every slot holding the generic routine for a format that supports nothing
/// beyond what the caller then fills in. Byte-order slots follow `order` (big-endian when unknown).
consteval mox_target generic_target(const char* name, mox_flavour flavour, mox_endian order) {
  const bool little = order == MOX_LITTLE_ENDIAN;
  mox_target t{};
  t.name = name;
  t.flavour = flavour;
  t.data_order = order;
  t.header_order = order;
  t.member_pad_char = ' ';
  t.member_name_max = 16;
  t.keeps_section_symbols = true;
  t.data_get64 = t.header_get64 = little ? get_l64 : get_b64;
  t.data_get_signed64 = t.header_get_signed64 = little ? get_l64_signed : get_b64_signed;
  t.data_put64 = t.header_put64 = little ? put_l64 : put_b64;
  t.data_get32 = t.header_get32 = little ? get_l32 : get_b32;
  t.data_get_signed32 = t.header_get_signed32 = little ? get_l32_signed : get_b32_signed;
  t.data_put32 = t.header_put32 = little ? put_l32 : put_b32;
  t.data_get16 = t.header_get16 = little ? get_l16 : get_b16;
  t.data_get_signed16 = t.header_get_signed16 = little ? get_l16_signed : get_b16_signed;
  t.data_put16 = t.header_put16 = little ? put_l16 : put_b16;
  for (auto& r : t.recognise_as) r = generic_recognise_wrong_format;
  t.archive_magic_first = true;
  t.magic_first_recogniser = generic_recognise_wrong_format;  // it refuses every file at once
  for (auto& c : t.create_as) c = generic_invalid_operation;
  for (auto& f : t.finish_output_as) f = generic_invalid_operation;
  t.close_and_release = generic_close_and_release;
  t.free_cached_data = generic_free_cached_data;
  t.section_created = generic_section_created;
  t.read_section_contents = generic_read_section_contents;
  t.prepare_whole_read = generic_nothing_to_prepare;
  t.core_command = generic_core_command;
  t.core_signal = generic_core_signal;
  t.core_matches_executable = generic_core_matches_executable;
  t.core_pid = generic_core_pid;
  t.read_symbol_map = generic_read_symbol_map;
  t.read_long_name_table = generic_read_long_name_table;
  t.build_long_name_table = generic_build_long_name_table;
  t.shorten_member_name = generic_shorten_member_name;
  t.write_symbol_map = generic_write_symbol_map;
  t.read_member_header = generic_read_member_header;
  t.write_member_header = generic_write_member_header;
  t.next_member = generic_next_member;
  t.member_at_index = generic_member_at_index;
  t.stat_member = generic_stat_member;
  t.refresh_map_timestamp = generic_invalid_operation;
  t.symbol_table_bound = generic_no_symbols_bound;
  t.read_symbol_table = generic_no_symbols_read;
  t.visit_symbol_table = generic_visit_symbol_table;
  t.new_empty_symbol = generic_new_empty_symbol;
  t.symbol_size = generic_symbol_size;
  t.print_symbol = generic_print_symbol;
  t.describe_symbol = generic_describe_symbol;
  t.is_local_label = generic_is_local_label;
  t.is_special_symbol = generic_is_special_symbol;
  t.howto_by_code = generic_howto_by_code;
  t.howto_by_name = generic_howto_by_name;
  t.set_arch_and_machine = generic_set_arch_and_machine;
  t.write_section_contents = generic_cannot_write_section_contents;
  t.dynamic_symbol_table_bound = generic_invalid_symbols_bound;
  t.read_dynamic_symbols = generic_no_symbols_read;
  return t;
}

/// True when no operation slot of the vector is empty and what it says of its slots holds.
consteval bool all_slots_filled(const mox_target& t) {
  if (t.archive_magic_first && t.recognise_as[MOX_FORMAT_ARCHIVE] != t.magic_first_recogniser) return false;
  if (t.has_own_cached_data != (t.free_cached_data != generic_free_cached_data)) return false;
  for (auto r : t.recognise_as)
    if (r == nullptr) return false;
  for (auto c : t.create_as)
    if (c == nullptr) return false;
  for (auto f : t.finish_output_as)
    if (f == nullptr) return false;
  return t.name != nullptr && t.data_get64 && t.data_get_signed64 && t.data_put64 && t.data_get32 &&
         t.data_get_signed32 && t.data_put32 && t.data_get16 && t.data_get_signed16 && t.data_put16 &&
         t.header_get64 && t.header_get_signed64 && t.header_put64 && t.header_get32 && t.header_get_signed32 &&
         t.header_put32 && t.header_get16 && t.header_get_signed16 && t.header_put16 && t.close_and_release &&
         t.free_cached_data && t.section_created && t.read_section_contents && t.prepare_whole_read && t.core_command && t.core_signal &&
         t.core_matches_executable && t.core_pid && t.read_symbol_map && t.read_long_name_table &&
         t.build_long_name_table && t.shorten_member_name && t.write_symbol_map && t.read_member_header &&
         t.write_member_header && t.next_member && t.member_at_index && t.stat_member && t.refresh_map_timestamp &&
         t.symbol_table_bound && t.read_symbol_table && t.visit_symbol_table && t.new_empty_symbol && t.symbol_size && t.print_symbol &&
         t.describe_symbol && t.is_local_label && t.is_special_symbol && t.howto_by_code && t.howto_by_name &&
         t.set_arch_and_machine && t.write_section_contents && t.dynamic_symbol_table_bound &&
         t.read_dynamic_symbols;
}

}  // namespace libmox
