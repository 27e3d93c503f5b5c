// The LTO plug-in target. No plug-in library is ever configured in this program, so loading is
// left out: the vector keeps its place in the registry and refuses every object.
#include "lib/formats/plugin/plugin.h"

#include "lib/archive/archive.h"
#include "lib/core/diag.h"

namespace libmox {
namespace {

enum plugin_claim : unsigned { PLUGIN_NOT_ASKED = 0, PLUGIN_CLAIMED = 1, PLUGIN_REFUSED = 3 };

void plugin_keep_claim(mox* /*handle*/) {}

mox_cleanup_fn plugin_recognise_object(mox* handle) {
  if (handle->plugin_state == PLUGIN_CLAIMED) return plugin_keep_claim;
  // Either already refused, or nothing to load: no plug-in library or directory is configured,
  // so the handle stays not asked and no error is set.
  return nullptr;
}

// These slots only make sense once a plug-in has claimed a file, which never happens here.
const char* plugin_core_command(mox* /*handle*/) {
  MOX_ASSERT(false);
  return nullptr;
}
int plugin_core_number(mox* /*handle*/) {
  MOX_ASSERT(false);
  return 0;
}
void plugin_print_symbol(mox* /*handle*/, FILE* /*stream*/, mox_symbol* /*symbol*/, int /*style*/) {
  MOX_ASSERT(false);
}
// Room for the symbols a plug-in recorded (none here) and the terminator.
std::int64_t plugin_symbol_table_bound(mox* /*handle*/) {
  return static_cast<std::int64_t>(sizeof(mox_symbol*));
}
std::int64_t plugin_read_symbol_table(mox* /*handle*/, mox_symbol** table) {
  table[0] = nullptr;
  return 0;
}

consteval mox_target plugin_target() {
  mox_target t = generic_target("plugin", MOX_FLAVOUR_UNKNOWN, MOX_LITTLE_ENDIAN);
  t.handle_flags_mask = 0x1ff;
  t.section_flags_mask = 0x177;
  t.member_pad_char = '/';
  t.member_name_max = 15;
  t.recognition_priority = 255;
  t.lto_plugin = true;
  t.recognise_as[MOX_FORMAT_OBJECT] = plugin_recognise_object;
  use_archive_slots(t);
  t.core_command = plugin_core_command;
  t.core_signal = plugin_core_number;
  t.core_pid = plugin_core_number;
  t.print_symbol = plugin_print_symbol;
  t.symbol_table_bound = plugin_symbol_table_bound;
  t.read_symbol_table = plugin_read_symbol_table;
  t.is_local_label = generic_false_local_label;
  t.write_section_contents = generic_write_section_contents;
  return t;
}

}  // namespace

constexpr mox_target plugin_vec = plugin_target();
static_assert(all_slots_filled(plugin_vec));

}  // namespace libmox
