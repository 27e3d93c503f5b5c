// The notes of ELF core files, owner by owner: what they say about the dead process, and the
// register sets and other records they make into sections.
#include <array>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>

#include "lib/core/diag.h"
#include "lib/elf/elf_internal.h"

namespace libmox {
namespace {

// A note of a type that names one register set (or similar record) and nothing else.
struct note_section_name {
  std::uint32_t type;
  const char* name;
};

constexpr std::array<note_section_name, 44> linux_register_notes = {{
    {0x100, ".reg-ppc-vmx"},        {0x102, ".reg-ppc-vsx"},          {0x103, ".reg-ppc-tar"},
    {0x104, ".reg-ppc-ppr"},        {0x105, ".reg-ppc-dscr"},         {0x106, ".reg-ppc-ebb"},
    {0x107, ".reg-ppc-pmu"},        {0x108, ".reg-ppc-tm-cgpr"},      {0x109, ".reg-ppc-tm-cfpr"},
    {0x10a, ".reg-ppc-tm-cvmx"},    {0x10b, ".reg-ppc-tm-cvsx"},      {0x10c, ".reg-ppc-tm-spr"},
    {0x10d, ".reg-ppc-tm-ctar"},    {0x10e, ".reg-ppc-tm-cppr"},      {0x10f, ".reg-ppc-tm-cdscr"},
    {0x202, ".reg-xstate"},         {0x300, ".reg-s390-high-gprs"},   {0x301, ".reg-s390-timer"},
    {0x302, ".reg-s390-todcmp"},    {0x303, ".reg-s390-todpreg"},     {0x304, ".reg-s390-ctrs"},
    {0x305, ".reg-s390-prefix"},    {0x306, ".reg-s390-last-break"},  {0x307, ".reg-s390-system-call"},
    {0x308, ".reg-s390-tdb"},       {0x309, ".reg-s390-vxrs-low"},    {0x30a, ".reg-s390-vxrs-high"},
    {0x30b, ".reg-s390-gs-cb"},     {0x30c, ".reg-s390-gs-bc"},       {0x400, ".reg-arm-vfp"},
    {0x401, ".reg-aarch-tls"},      {0x402, ".reg-aarch-hw-break"},   {0x403, ".reg-aarch-hw-watch"},
    {0x405, ".reg-aarch-sve"},      {0x406, ".reg-aarch-pauth"},      {0x409, ".reg-aarch-mte"},
    {0x40b, ".reg-aarch-ssve"},     {0x40c, ".reg-aarch-za"},         {0x40d, ".reg-aarch-zt"},
    {0x600, ".reg-arc-v2"},         {0xa00, ".reg-loongarch-cpucfg"}, {0xa02, ".reg-loongarch-lsx"},
    {0xa03, ".reg-loongarch-lasx"}, {0xa04, ".reg-loongarch-lbt"},
}};
static_assert(linux_register_notes.size() == 44);

constexpr std::array<note_section_name, 10> freebsd_section_notes = {{
    {2, ".reg2"},
    {7, ".thrmisc"},
    {8, ".note.freebsdcore.proc"},
    {9, ".note.freebsdcore.files"},
    {10, ".note.freebsdcore.vmmap"},
    {17, ".note.freebsdcore.lwpinfo"},
    {0x200, ".reg-x86-segbases"},
    {0x202, ".reg-xstate"},
    {0x400, ".reg-arm-vfp"},
    {0x401, ".reg-aarch-tls"},
}};
static_assert(freebsd_section_notes.size() == 10);

[[nodiscard]] const char* find_name(std::span<const note_section_name> table, std::uint32_t type) {
  for (const note_section_name& entry : table)
    if (entry.type == type) return entry.name;
  return nullptr;
}

[[nodiscard]] elf_core_data& core_of(mox* handle) { return *elf_data(handle)->core; }

[[nodiscard]] std::int32_t word_at(const mox* handle, const elf_note& note, std::uint64_t offset) {
  return static_cast<std::int32_t>(handle->target->data_get32(note.desc + offset));
}

[[nodiscard]] bool owner_is(const elf_note& note, const char* owner) {
  const std::size_t size = std::strlen(owner) + 1;
  return note.name_size == size && std::memcmp(note.name, owner, size) == 0;
}

[[nodiscard]] const char* pool_text(mox* handle, const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(mox_alloc(handle, size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

[[nodiscard]] __attribute__((format(printf, 2, 3))) const char* pool_format(mox* handle, const char* format, ...) {
  std::array<char, 64> text{};
  va_list args;
  va_start(args, format);
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  return pool_text(handle, text.data());
}

// Text fields of process records are fixed-size arrays that need not end in a NUL.
[[nodiscard]] const char* core_string(mox* handle, const elf_note& note, std::uint64_t offset, std::size_t length) {
  const auto* start = reinterpret_cast<const char*>(note.desc + offset);
  const std::size_t used = strnlen(start, length);
  auto* copy = static_cast<char*>(mox_alloc(handle, used + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, start, used);
  copy[used] = '\0';
  return copy;
}

[[nodiscard]] mox_section* contents_section(mox* handle, const char* name, std::uint64_t size, std::uint64_t position,
                                            unsigned align_power) {
  mox_section* section = mox_section_create_duplicate(handle, name, MOX_SEC_HAS_CONTENTS);
  if (section == nullptr) return nullptr;
  section->size = size;
  section->file_pos = static_cast<mox_file_ptr>(position);
  section->align_log2 = align_power;
  return section;
}

[[nodiscard]] bool note_section(mox* handle, const char* name, const elf_note& note, unsigned align_power) {
  return contents_section(handle, name, note.desc_size, note.desc_pos, align_power) != nullptr;
}

// The auxiliary vectors of the BSDs start after a 4-byte structure size.
[[nodiscard]] bool bsd_auxv(mox* handle, const elf_note& note) {
  if (note.desc_size < 4) return false;  // not even the size word
  return contents_section(handle, ".auxv", note.desc_size - 4, note.desc_pos + 4, 2) != nullptr;
}

[[nodiscard]] bool pseudo_for_note(mox* handle, const char* name, const elf_note& note) {
  return elf_make_pseudo_section(handle, name, note.desc_size, note.desc_pos);
}

// A register set that belongs to the ".reg" of the thread: an existing ".reg" takes its size.
[[nodiscard]] bool thread_registers(mox* handle, std::uint64_t size, std::uint64_t position) {
  if (mox_section* existing = mox_section_by_name(handle, ".reg")) {
    existing->size = size;
    return true;
  }
  return elf_make_pseudo_section(handle, ".reg", size, position);
}

// Windows process records: a kind word, then a record whose layout the kind selects.
constexpr std::array<const char*, 4> win32_kind_names = {"NOTE_INFO_PROCESS", "NOTE_INFO_THREAD", "NOTE_INFO_MODULE",
                                                         "NOTE_INFO_MODULE64"};
constexpr std::array<std::uint64_t, 4> win32_minimum_sizes = {12, 12, 12, 16};
static_assert(win32_kind_names.size() == win32_minimum_sizes.size());

[[nodiscard]] bool win32_thread(mox* handle, const elf_note& note) {
  const std::int32_t thread = word_at(handle, note, 4);
  const char* name = pool_format(handle, ".reg/%ld", static_cast<long>(thread));
  if (name == nullptr || contents_section(handle, name, note.desc_size - 12, note.desc_pos + 12, 2) == nullptr)
    return false;
  if (word_at(handle, note, 8) == 0 || mox_section_by_name(handle, ".reg") != nullptr) return true;
  return contents_section(handle, ".reg", note.desc_size - 12, note.desc_pos + 12, 2) != nullptr;
}

[[nodiscard]] bool win32_module(mox* handle, const elf_note& note, bool wide) {
  const mox_target& target = *handle->target;
  const char* name = nullptr;
  std::uint32_t name_size = 0;
  if (wide) {
    name = pool_format(handle, ".module/%016lx", static_cast<unsigned long>(target.data_get64(note.desc + 4)));
    name_size = static_cast<std::uint32_t>(target.data_get32(note.desc + 12));
  } else {
    name = pool_format(handle, ".module/%08lx", static_cast<unsigned long>(target.data_get32(note.desc + 4)));
    name_size = static_cast<std::uint32_t>(target.data_get32(note.desc + 8));
  }
  if (name == nullptr) return false;
  mox_section* section = contents_section(handle, name, note.desc_size, note.desc_pos, 2);
  if (section == nullptr) return false;
  if (note.desc_size < 12 + std::uint64_t{name_size}) {
    _mox_diagnostic("%pB: win32pstatus NOTE_INFO_MODULE of size %lu is too small to contain a name of size %u",
                    static_cast<void*>(handle), static_cast<unsigned long>(note.desc_size), name_size);
    section->size = 0;
  }
  return true;
}

[[nodiscard]] bool win32_process_status(mox* handle, const elf_note& note) {
  const auto kind = static_cast<std::uint32_t>(handle->target->data_get32(note.desc));
  if (kind < 1 || kind > win32_kind_names.size()) return true;
  if (note.desc_size < win32_minimum_sizes[kind - 1]) {
    _mox_diagnostic("%pB: warning: win32pstatus %s of size %lu bytes is too small", static_cast<void*>(handle),
                    win32_kind_names[kind - 1], static_cast<unsigned long>(note.desc_size));
    return true;
  }
  elf_core_data& core = core_of(handle);
  switch (kind) {
    case 1:
      core.pid = word_at(handle, note, 4);
      core.signal = word_at(handle, note, 8);
      return true;
    case 2:
      return win32_thread(handle, note);
    default:
      return win32_module(handle, note, kind == 4);
  }
}

// Register sets that debuggers add, named only together with their owner.
[[nodiscard]] const char* owned_register_note(const elf_note& note) {
  if (owner_is(note, "GDB")) {
    if (note.type == 0xff000000) return ".gdb-tdesc";
    if (note.type == 0x900) return ".reg-riscv-csr";
    return nullptr;
  }
  if (!owner_is(note, "LINUX")) return nullptr;
  if (note.type == 0x46e62b7f) return ".reg-xfp";
  return find_name(linux_register_notes, note.type);
}

// FreeBSD process status: version, sizes, then the signal, the thread and the general registers.
// None of our targets brings a parser of its own for it.
[[nodiscard]] bool freebsd_process_status(mox* handle, const elf_note& note) {
  if (note.desc_size < 28 || word_at(handle, note, 0) != 1) return false;
  const auto register_size = static_cast<std::uint32_t>(word_at(handle, note, 8));
  elf_core_data& core = core_of(handle);
  if (core.signal == 0) core.signal = word_at(handle, note, 20);
  core.lwpid = word_at(handle, note, 24);
  if (register_size > note.desc_size - 28) return false;
  return elf_make_pseudo_section(handle, ".reg", register_size, note.desc_pos + 28);
}

[[nodiscard]] bool freebsd_process_info(mox* handle, const elf_note& note) {
  if (note.desc_size < 108 || word_at(handle, note, 0) != 1) return false;
  elf_core_data& core = core_of(handle);
  core.program = core_string(handle, note, 8, 17);
  core.command = core_string(handle, note, 25, 81);
  if (core.program == nullptr || core.command == nullptr) return false;
  if (note.desc_size >= 112) core.pid = word_at(handle, note, 108);
  return true;
}

// "NetBSD-CORE@123" names thread 123.
void netbsd_thread_from_name(mox* handle, const elf_note& note) {
  constexpr std::size_t owner_length = 11;
  const auto* name = reinterpret_cast<const char*>(note.name);
  const std::size_t length = strnlen(name, note.name_size);
  if (length <= owner_length + 1 || name[owner_length] != '@') return;
  std::int64_t thread = 0;
  for (std::size_t i = owner_length + 1; i < length; ++i) {
    if (name[i] < '0' || name[i] > '9') return;
    thread = thread * 10 + (name[i] - '0');
    if (thread > INT32_MAX) return;
  }
  core_of(handle).lwpid = static_cast<std::int32_t>(thread);
}

[[nodiscard]] bool netbsd_process_info(mox* handle, const elf_note& note) {
  if (note.desc_size < 156) return false;
  elf_core_data& core = core_of(handle);
  core.signal = word_at(handle, note, 8);
  core.pid = word_at(handle, note, 80);
  core.command = core_string(handle, note, 124, 31);
  if (core.command == nullptr) return false;
  return pseudo_for_note(handle, ".note.netbsdcore.procinfo", note);
}

[[nodiscard]] bool openbsd_process_info(mox* handle, const elf_note& note) {
  if (note.desc_size < 104) return false;
  elf_core_data& core = core_of(handle);
  core.signal = word_at(handle, note, 8);
  core.pid = word_at(handle, note, 32);
  core.command = core_string(handle, note, 72, 31);
  return core.command != nullptr;
}

// QNX names its register notes by the thread an earlier status note announced. The thread is
// kept library-wide rather than per handle, so a file without a status note of its own names its
// registers by the last thread seen, 1 before any.
std::int64_t qnx_current_thread = 1;

[[nodiscard]] bool qnx_status(mox* handle, const elf_note& note) {
  if (note.desc_size < 16) return false;
  elf_core_data& core = core_of(handle);
  core.pid = word_at(handle, note, 0);
  qnx_current_thread = word_at(handle, note, 4);
  const auto signal = static_cast<std::int16_t>(handle->target->data_get_signed16(note.desc + 12));
  if (signal > 0) {
    core.signal = signal;
    core.lwpid = static_cast<std::int32_t>(qnx_current_thread);
  }
  if ((note.desc[8] & 0x80) != 0) core.lwpid = static_cast<std::int32_t>(qnx_current_thread);
  const char* name = pool_format(handle, ".qnx_core_status/%ld", static_cast<long>(qnx_current_thread));
  if (name == nullptr || !note_section(handle, name, note, 2)) return false;
  if (mox_section_by_name(handle, ".qnx_core_status") != nullptr) return true;
  return note_section(handle, ".qnx_core_status", note, 2);
}

[[nodiscard]] bool qnx_registers(mox* handle, const elf_note& note, const char* base) {
  const char* name = pool_format(handle, "%s/%ld", base, static_cast<long>(qnx_current_thread));
  if (name == nullptr || !note_section(handle, name, note, 2)) return false;
  if (qnx_current_thread != core_of(handle).lwpid || mox_section_by_name(handle, base) != nullptr) return true;
  return note_section(handle, base, note, 2);
}

// Solaris process status comes in four sizes, one per register layout.
struct solaris_status_layout {
  std::uint64_t size;
  std::uint64_t signal;
  std::uint64_t pid;
  std::uint64_t lwpid;
  std::uint64_t registers;
  std::uint64_t register_size;
};
constexpr std::array<solaris_status_layout, 4> solaris_status_layouts = {{
    {432, 136, 216, 308, 356, 76},
    {508, 136, 216, 308, 356, 152},
    {824, 264, 360, 520, 600, 224},
    {904, 264, 360, 520, 600, 304},
}};

struct solaris_info_layout {
  std::uint64_t size;
  std::uint64_t program;
};
constexpr std::array<solaris_info_layout, 4> solaris_info_layouts = {{{260, 84}, {328, 120}, {360, 88}, {440, 136}}};

struct solaris_thread_layout {
  std::uint64_t size;
  std::uint64_t registers;
  std::uint64_t register_size;
  std::uint64_t float_registers;
  std::uint64_t float_register_size;
};
constexpr std::array<solaris_thread_layout, 4> solaris_thread_layouts = {{
    {800, 344, 76, 420, 380},
    {896, 344, 152, 496, 400},
    {1296, 544, 224, 768, 528},
    {1392, 544, 304, 848, 544},
}};

[[nodiscard]] bool solaris_process_status(mox* handle, const elf_note& note) {
  for (const solaris_status_layout& layout : solaris_status_layouts) {
    if (note.desc_size != layout.size) continue;
    elf_core_data& core = core_of(handle);
    core.signal = static_cast<std::int16_t>(handle->target->data_get_signed16(note.desc + layout.signal));
    core.pid = word_at(handle, note, layout.pid);
    core.lwpid = word_at(handle, note, layout.lwpid);
    return thread_registers(handle, layout.register_size, note.desc_pos + layout.registers);
  }
  return true;
}

[[nodiscard]] bool solaris_process_info(mox* handle, const elf_note& note) {
  for (const solaris_info_layout& layout : solaris_info_layouts) {
    if (note.desc_size != layout.size) continue;
    elf_core_data& core = core_of(handle);
    core.program = core_string(handle, note, layout.program, 16);
    core.command = core_string(handle, note, layout.program + 16, 80);
    return core.program != nullptr && core.command != nullptr;
  }
  return true;
}

[[nodiscard]] bool solaris_float_registers(mox* handle, std::int32_t previous_thread, std::uint64_t size,
                                           std::uint64_t position) {
  const char* earlier = pool_format(handle, "%s/%i", ".reg2", previous_thread);
  if (earlier == nullptr) return false;
  if (mox_section* existing = mox_section_by_name(handle, earlier)) {
    existing->size = size;
    existing->file_pos = static_cast<mox_file_ptr>(position);
    existing->align_log2 = 2;
    return true;
  }
  return elf_make_pseudo_section(handle, ".reg2", size, position);
}

// The thread status leaves the signal alone: the process status already gave the one that
// ended the process, and a thread's pending signal is not that.
[[nodiscard]] bool solaris_thread_status(mox* handle, const elf_note& note) {
  for (const solaris_thread_layout& layout : solaris_thread_layouts) {
    if (note.desc_size != layout.size) continue;
    elf_core_data& core = core_of(handle);
    const std::int32_t previous_thread = core.lwpid;
    core.lwpid = word_at(handle, note, 4);
    if (!thread_registers(handle, layout.register_size, note.desc_pos + layout.registers)) return false;
    return solaris_float_registers(handle, previous_thread, layout.float_register_size,
                                   note.desc_pos + layout.float_registers);
  }
  return true;
}

}  // namespace

bool elf_make_pseudo_section(mox* handle, const char* name, std::uint64_t size, std::uint64_t position) {
  const elf_core_data& core = core_of(handle);
  const int id = core.lwpid != 0 ? core.lwpid : core.pid;
  const char* thread_name = pool_format(handle, "%s/%d", name, id);
  if (thread_name == nullptr || contents_section(handle, thread_name, size, position, 2) == nullptr) return false;
  // The first thread seen also answers to the plain name.
  if (mox_section_by_name(handle, name) != nullptr) return true;
  return contents_section(handle, name, size, position, 2) != nullptr;
}

bool elf_core_note_generic(mox* handle, const elf_note& note) {
  const elf_target_params& params = *elf_params(handle);
  switch (note.type) {
    case 1:
      return params.core_process_status == nullptr || params.core_process_status(handle, note);
    case 3:
    case 13:
      return params.core_process_info == nullptr || params.core_process_info(handle, note);
    case 2:
      return pseudo_for_note(handle, ".reg2", note);
    case 6:
      return note_section(handle, ".auxv", note, 1 + params.sizes->word_bits / 32);
    case 18:
      if (note.desc_size < 4 || note.name_size < 5 || std::memcmp(note.name, "win32", 5) != 0) return true;
      return win32_process_status(handle, note);
    case 0x46494c45:
      return pseudo_for_note(handle, ".note.linuxcore.file", note);
    case 0x53494749:
      return pseudo_for_note(handle, ".note.linuxcore.siginfo", note);
    default:
      break;
  }
  const char* name = owned_register_note(note);
  return name == nullptr || pseudo_for_note(handle, name, note);
}

bool elf_core_note_freebsd(mox* handle, const elf_note& note) {
  if (note.type == 1) return freebsd_process_status(handle, note);
  if (note.type == 3) return freebsd_process_info(handle, note);
  if (note.type == 16) return bsd_auxv(handle, note);
  const char* name = find_name(freebsd_section_notes, note.type);
  return name == nullptr || pseudo_for_note(handle, name, note);
}

bool elf_core_note_netbsd(mox* handle, const elf_note& note) {
  netbsd_thread_from_name(handle, note);
  switch (note.type) {
    case 1:
      return netbsd_process_info(handle, note);
    case 2:
      return bsd_auxv(handle, note);
    case 24:
      return pseudo_for_note(handle, ".note.netbsdcore.lwpstatus", note);
    case 33:
      return pseudo_for_note(handle, ".reg", note);
    case 35:
      return pseudo_for_note(handle, ".reg2", note);
    default:
      return true;
  }
}

bool elf_core_note_openbsd(mox* handle, const elf_note& note) {
  switch (note.type) {
    case 10:
      return openbsd_process_info(handle, note);
    case 11:
      return note_section(handle, ".auxv", note, 2);
    case 23:
      return note_section(handle, ".wcookie", note, 2);
    case 20:
      return pseudo_for_note(handle, ".reg", note);
    case 21:
      return pseudo_for_note(handle, ".reg2", note);
    case 22:
      return pseudo_for_note(handle, ".reg-xfp", note);
    default:
      return true;
  }
}

bool elf_core_note_qnx(mox* handle, const elf_note& note) {
  switch (note.type) {
    case 7:
      return pseudo_for_note(handle, ".qnx_core_info", note);
    case 8:
      return qnx_status(handle, note);
    case 9:
      return qnx_registers(handle, note, ".reg");
    case 10:
      return qnx_registers(handle, note, ".reg2");
    default:
      return true;
  }
}

bool elf_core_note_spu(mox* handle, const elf_note& note) {
  auto* name = static_cast<char*>(mox_alloc(handle, note.name_size));
  if (name == nullptr) return false;
  std::memcpy(name, note.name, note.name_size);
  name[note.name_size - 1] = '\0';
  return note_section(handle, name, note, 1);
}

bool elf_core_note_solaris(mox* handle, const elf_note& note) {
  bool parsed = true;
  switch (note.type) {
    case 1:
      parsed = solaris_process_status(handle, note);
      break;
    case 3:
    case 13:
      parsed = solaris_process_info(handle, note);
      break;
    case 16:
      parsed = solaris_thread_status(handle, note);
      break;
    case 17:
      if (note.desc_size == 128 || note.desc_size == 152) core_of(handle).lwpid = word_at(handle, note, 4);
      break;
    default:
      break;
  }
  return parsed && elf_core_note_generic(handle, note);
}

}  // namespace libmox
