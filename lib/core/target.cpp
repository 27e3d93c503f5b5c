// The generic slot fillers that formats with nothing of their own to do put in their vectors,
// the flavour names, and the entry points that dispatch symbol and core-file questions through a
// handle's vector.
#include "lib/core/target.h"

#include <cstring>

#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "lib/core/members.h"
#include "lib/core/registry.h"

namespace libmox {

namespace {

constexpr std::array<const char*, 18> flavour_names = {
    "unknown file format", "a.out", "COFF", "ECOFF", "XCOFF", "ELF",      "Tekhex",   "Srec", "Verilog",
    "Ihex",                "SOM",   "MSDOS", "Evax", "mmo",   "MACH_O", "PEF", "PEF_XLIB", "SYM",
};
static_assert(flavour_names.size() == MOX_FLAVOUR_SYM + 1);

}  // namespace

mox_cleanup_fn generic_recognise_wrong_format(mox* /*handle*/) {
  mox_set_error(MOX_ERR_WRONG_FORMAT);
  return nullptr;
}

bool generic_invalid_operation(mox* /*handle*/) {
  mox_set_error(MOX_ERR_INVALID_OPERATION);
  return false;
}

void generic_noop_cleanup(mox* /*handle*/) {}

bool generic_true(mox* /*handle*/) { return true; }
bool generic_nothing_to_prepare(mox* /*handle*/, mox_section* /*section*/) { return true; }

// Any handle may be an archive or a member, whatever its target, so every target releases members
// at close the same way.
bool generic_close_and_release(mox* handle) { return _mox_release_members(handle); }

// The member record carries the status its header gave when it was read.
int generic_stat_member(mox* member, mox_stat_info* info) { return _mox_member_status(member, info); }

const char* generic_core_command(mox* /*handle*/) {
  mox_set_error(MOX_ERR_INVALID_OPERATION);
  return nullptr;
}

int generic_core_signal(mox* /*handle*/) {
  mox_set_error(MOX_ERR_INVALID_OPERATION);
  return 0;
}

bool generic_core_matches_executable(mox* /*core*/, mox* /*executable*/) {
  mox_set_error(MOX_ERR_INVALID_OPERATION);
  return false;
}

int generic_core_pid(mox* /*handle*/) {
  mox_set_error(MOX_ERR_INVALID_OPERATION);
  return 0;
}

bool generic_read_symbol_map(mox* archive) { return generic_invalid_operation(archive); }

bool generic_read_long_name_table(mox* archive) { return generic_invalid_operation(archive); }

bool generic_build_long_name_table(mox* /*archive*/, char** /*table*/, mox_size_type* /*size*/,
                                   const char** /*name*/) {
  return true;
}

void generic_shorten_member_name(mox* /*archive*/, const char* /*path*/, char* /*header*/) {}

bool generic_write_symbol_map(mox* /*archive*/) { return true; }

void* generic_read_member_header(mox* /*archive*/) {
  mox_set_error(MOX_ERR_INVALID_OPERATION);
  return nullptr;
}

bool generic_write_member_header(mox* archive, mox* /*member*/) { return generic_invalid_operation(archive); }

mox* generic_next_member(mox* /*archive*/, mox* /*previous*/) {
  mox_set_error(MOX_ERR_INVALID_OPERATION);
  return nullptr;
}

mox* generic_member_at_index(mox* /*archive*/, std::uint64_t /*index*/) {
  mox_set_error(MOX_ERR_INVALID_OPERATION);
  return nullptr;
}

// A format without symbols needs no table at all, not even room for a terminator: the bound is 0,
// and callers allocate nothing for it.
std::int64_t generic_no_symbols_bound(mox* /*handle*/) { return 0; }

// Nothing is stored: the table a caller passes was sized by the bound above, 0 bytes.
std::int64_t generic_no_symbols_read(mox* /*handle*/, mox_symbol** /*table*/) { return 0; }

std::int64_t generic_visit_symbol_table(mox* handle, mox_symbol_visitor visitor, void* argument) {
  const std::int64_t bound = handle->target->symbol_table_bound(handle);
  if (bound < 0) return -1;
  const std::uint64_t room = static_cast<std::uint64_t>(bound) / sizeof(mox_symbol*);
  // One slot more than the bound, so that a reader writing its terminator into a table it was
  // told has no room still writes into memory of ours.
  auto** table = static_cast<mox_symbol**>(mox_heap_alloc((room + 1) * sizeof(mox_symbol*)));
  if (table == nullptr) return -1;
  const std::int64_t count = handle->target->read_symbol_table(handle, table);
  for (std::int64_t i = 0; i < count && static_cast<std::uint64_t>(i) < room; ++i) visitor(handle, table[i], argument);
  mox_heap_free(table);
  return count;
}

std::int64_t generic_invalid_symbols_bound(mox* /*handle*/) {
  mox_set_error(MOX_ERR_INVALID_OPERATION);
  return -1;
}

std::int64_t generic_invalid_symbols_read(mox* /*handle*/, mox_symbol** /*table*/) {
  mox_set_error(MOX_ERR_INVALID_OPERATION);
  return -1;
}

void generic_print_symbol(mox* /*handle*/, FILE* /*stream*/, mox_symbol* /*symbol*/, int /*style*/) {}

void generic_describe_nothing(mox* /*handle*/, mox_symbol* /*symbol*/, mox_symbol_info* /*info*/) {}

// Assemblers that prefix symbols with "_" start their local labels with "L"; the others with ".".
bool generic_is_local_label(mox* handle, const char* name) {
  if (name == nullptr) return false;
  const char local_start = handle->target->symbol_prefix == '_' ? 'L' : '.';
  return name[0] == local_start;
}

bool generic_false_local_label(mox* /*handle*/, const char* /*name*/) { return false; }

bool generic_is_special_symbol(mox* /*handle*/, mox_symbol* /*symbol*/) { return false; }

const void* generic_howto_by_code(mox* /*handle*/, int /*code*/) {
  mox_set_error(MOX_ERR_INVALID_OPERATION);
  return nullptr;
}

const void* generic_howto_by_name(mox* /*handle*/, const char* /*name*/) {
  mox_set_error(MOX_ERR_INVALID_OPERATION);
  return nullptr;
}

bool generic_set_arch_and_machine(mox* handle, mox_architecture architecture, std::uint32_t machine) {
  return mox_arch_set(handle, architecture, machine);
}

bool generic_write_section_contents(mox* handle, mox_section* section, const void* data, mox_file_ptr offset,
                                    mox_size_type count) {
  if (count == 0) return true;
  // Wrapping instead of overflowing: a position that ends up negative makes the seek fail.
  const auto position = static_cast<mox_file_ptr>(static_cast<std::uint64_t>(section->file_pos) +
                                                  static_cast<std::uint64_t>(offset));
  if (mox_seek(handle, position, MOX_SEEK_SET) != 0) return false;
  return mox_write(data, count, handle) == static_cast<std::int64_t>(count);
}

bool generic_cannot_write_section_contents(mox* handle, mox_section* /*section*/, const void* /*data*/,
                                           mox_file_ptr /*offset*/, mox_size_type /*count*/) {
  return generic_invalid_operation(handle);
}

const char* mox_flavour_name(mox_flavour flavour) {
  if (flavour > MOX_FLAVOUR_SYM) MOX_INTERNAL_ERROR("mox_flavour_name");
  return flavour_names[flavour];
}

std::int64_t mox_symbol_table_bound(mox* handle) {
  return handle->target->symbol_table_bound(handle);
}

std::int64_t mox_read_symbol_table(mox* handle, mox_symbol** table) {
  return handle->target->read_symbol_table(handle, table);
}

mox_size_type mox_symbol_size(const mox_symbol* symbol) {
  if (symbol == nullptr) return 0;
  if (symbol->owner == nullptr) return generic_symbol_size(symbol);
  return symbol->owner->target->symbol_size(symbol);
}

mox_size_type generic_symbol_size(const mox_symbol* symbol) {
  return symbol->section != nullptr && (symbol->section->flags & MOX_SEC_COMMON) != 0 ? symbol->value : 0;
}

std::int64_t mox_visit_symbol_table(mox* handle, mox_symbol_visitor visitor, void* argument) {
  return handle->target->visit_symbol_table(handle, visitor, argument);
}

const char* mox_core_command(mox* handle) {
  if (handle->format != MOX_FORMAT_CORE) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return nullptr;
  }
  return handle->target->core_command(handle);
}

int mox_core_signal(mox* handle) {
  if (handle->format != MOX_FORMAT_CORE) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return 0;
  }
  return handle->target->core_signal(handle);
}

int mox_core_pid(mox* handle) {
  if (handle->format != MOX_FORMAT_CORE) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return 0;
  }
  return handle->target->core_pid(handle);
}

bool mox_core_matches_executable(mox* core, mox* executable) {
  if (core->format != MOX_FORMAT_CORE || executable->format != MOX_FORMAT_OBJECT) {
    mox_set_error(MOX_ERR_WRONG_FORMAT);
    return false;
  }
  return core->target->core_matches_executable(core, executable);
}

}  // namespace libmox
