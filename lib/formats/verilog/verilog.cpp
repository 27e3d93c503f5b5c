// The Verilog hex target: output only. Queued pieces are written as an address line and lines
// of up to 16 bytes, grouped into words of the chosen width and byte order.
#include "lib/formats/verilog/verilog.h"

#include <cstdio>

#include "lib/core/error.h"
#include "lib/core/output.h"
#include "lib/formats/text/hex_text.h"

namespace libmox {
namespace {

/// The handle's private record.
struct verilog_data {
  // Walked from head by verilog_write_object; the writer tests expect pieces in address order, not
  // the order they were written.
  text_piece_queue pieces;
  // Bytes per word, 1 by default; verilog_set_output_options refuses 0 because the writer divides
  // addresses by it and takes their remainder.
  unsigned data_width;
  // MOX_UNKNOWN_ENDIAN defers to the target's byte order when the file is written, and anything
  // but little-endian gives the big-endian layout.
  mox_endian data_order;
};

// At most 16 bytes a line, whatever the width: with width 4, 18 bytes make a line of four words
// and a line of two bytes.
constexpr mox_size_type BYTES_PER_LINE = 16;

// Starts with one-byte words and the byte order left to the target; false when the pool allocation
// fails.
[[nodiscard]] bool verilog_create_object(mox* handle) {
  auto* data = pool_new<verilog_data>(handle);
  if (data == nullptr) return false;
  data->data_width = 1;
  data->data_order = MOX_UNKNOWN_ENDIAN;
  handle->format_data = data;
  return true;
}

[[nodiscard]] bool verilog_write_section_contents(mox* handle, mox_section* section, const void* bytes, mox_file_ptr offset,
                                    mox_size_type count) {
  const mox_section_flags loaded = MOX_SEC_ALLOCATED | MOX_SEC_LOADED;
  // Only sections both allocated and loaded reach the file, so a .bss with allocated and
  // has-contents flags is left out; each piece is placed at the section's load address plus the
  // offset.
  if (count == 0 || (section->flags & loaded) != loaded) return true;
  auto* data = static_cast<verilog_data*>(handle->format_data);
  return text_queue_piece(handle, data->pieces, section->lma + static_cast<mox_vma>(offset), bytes, count);
}

void put_address_line(text_sink& out, mox_vma word_address) {
  char line[24];
  // Eight digits cover addresses up to 0xFFFFFFFF; anything larger, such as 0x123456789, takes
  // sixteen.
  const int n = word_address > 0xFFFFFFFFu
                    ? std::snprintf(line, sizeof line, "@%016llX\r\n", static_cast<unsigned long long>(word_address))
                    : std::snprintf(line, sizeof line, "@%08llX\r\n", static_cast<unsigned long long>(word_address));
  out.put(line, static_cast<std::size_t>(n));
}

// One line of bytes. Little-endian words (and the part word at the end) are written with their
// bytes reversed and a space between words; big-endian words keep their bytes in order and are
// each followed by a space.
void put_data_line(text_sink& out, const std::uint8_t* bytes, std::size_t length, unsigned width, bool little) {
  if (width == 1) {
    for (std::size_t i = 0; i < length; ++i) {
      if (i != 0) out.put_char(' ');
      out.put_hex_byte(bytes[i]);
    }
  } else if (little) {
    for (std::size_t word = 0; word < length; word += width) {
      if (word != 0) out.put_char(' ');
      // A part word at the end stops at length: 5 bytes in width 2 give 0100 0302 04.
      const std::size_t end = word + width < length ? word + width : length;
      for (std::size_t i = end; i-- > word;) out.put_hex_byte(bytes[i]);
    }
  } else {
    for (std::size_t i = 0; i < length; ++i) {
      out.put_hex_byte(bytes[i]);
      // A space follows only full words, so 5 bytes in width 2 give 0001 0203 04 and a full line
      // ends in a space.
      if ((i + 1) % width == 0) out.put_char(' ');
    }
  }
  out.put("\r\n", 2);
}

[[nodiscard]] bool verilog_write_object(mox* handle) {
  const auto* data = static_cast<const verilog_data*>(handle->format_data);
  const unsigned width = data->data_width;
  // Little-endian when asked for, or when the order was left unknown and the target's own order is
  // little-endian.
  const bool little = data->data_order == MOX_LITTLE_ENDIAN ||
                      (data->data_order == MOX_UNKNOWN_ENDIAN && handle->target->data_order == MOX_LITTLE_ENDIAN);
  text_sink out(handle);
  for (const text_piece* p = data->pieces.head; p != nullptr; p = p->next) {
    // A piece whose address is not a whole number of words fails the whole write with
    // MOX_ERR_INVALID_OPERATION.
    if (p->address % width != 0) {
      mox_set_error(MOX_ERR_INVALID_OPERATION);
      return false;
    }
    // The address line counts words, not bytes: 0x100 with width 2 gives @00000080.
    put_address_line(out, p->address / width);
    for (mox_size_type done = 0; done < p->size; done += BYTES_PER_LINE) {
      const mox_size_type length = p->size - done < BYTES_PER_LINE ? p->size - done : BYTES_PER_LINE;
      put_data_line(out, p->data + done, static_cast<std::size_t>(length), width, little);
    }
  }
  return out.finish();
}

consteval mox_target verilog_target() {
  mox_target t = generic_target("verilog", MOX_FLAVOUR_VERILOG, MOX_UNKNOWN_ENDIAN);
  t.handle_flags_mask = MOX_EXECUTABLE;
  t.section_flags_mask = 0x173;
  t.is_local_label = generic_false_local_label;
  t.describe_symbol = generic_describe_nothing;
  t.create_as[MOX_FORMAT_OBJECT] = verilog_create_object;
  t.finish_output_as[MOX_FORMAT_OBJECT] = verilog_write_object;
  t.set_arch_and_machine = text_set_arch_and_machine;
  t.write_section_contents = verilog_write_section_contents;
  return t;
}

}  // namespace

constexpr mox_target verilog_vec = verilog_target();
static_assert(all_slots_filled(verilog_vec));

// Accepts only a handle of this target whose format is already object, so it must follow
// mox_set_format; the order is stored as given, unknown included.
bool verilog_set_output_options(mox* handle, unsigned data_width, mox_endian data_order) {
  auto* data = static_cast<verilog_data*>(handle->format_data);
  if (data_width == 0 || data == nullptr || handle->target != &verilog_vec || handle->format != MOX_FORMAT_OBJECT) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return false;
  }
  data->data_width = data_width;
  data->data_order = data_order;
  return true;
}

}  // namespace libmox
