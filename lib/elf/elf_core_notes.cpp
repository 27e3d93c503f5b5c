// The notes of ELF core files, owner by owner: what they say about the dead process, and the
// register sets and other records they make into sections.
#include <array>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "lib/core/diag.h"
#include "lib/elf/elf_internal.h"

namespace libmox {
namespace {

// A note of a type that names one register set (or similar record) and nothing else.
struct note_section_name {
  std::uint32_t type;
  const char* name;
};

// These are register notes of owner "LINUX", looked up by owned_register_note after its fixed
// cases. A type missing here makes no section.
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

// These FreeBSD types only become sections. They are consulted after the status, info and auxv
// types have been handled.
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

// Both tables share this linear lookup. Its callers treat nullptr as a note to ignore.
[[nodiscard]] const char* find_name(std::span<const note_section_name> table, std::uint32_t type) {
  for (const note_section_name& entry : table)
    if (entry.type == type) return entry.name;
  return nullptr;
}

// Note types, by owner. The generic ones are shared by Linux, the Solaris layouts and Windows.
inline constexpr std::uint32_t NT_PRSTATUS = 1;
inline constexpr std::uint32_t NT_FPREGSET = 2;
inline constexpr std::uint32_t NT_PRPSINFO = 3;
inline constexpr std::uint32_t NT_AUXV = 6;
inline constexpr std::uint32_t NT_PSINFO = 13;
inline constexpr std::uint32_t NT_LWPSTATUS = 16;
inline constexpr std::uint32_t NT_LWPSINFO = 17;
inline constexpr std::uint32_t NT_WIN32PSTATUS = 18;
inline constexpr std::uint32_t NT_FILE = 0x46494c45;
inline constexpr std::uint32_t NT_SIGINFO = 0x53494749;
inline constexpr std::uint32_t NT_PRXFPREG = 0x46e62b7f;
inline constexpr std::uint32_t NT_GDB_TDESC = 0xff000000;
inline constexpr std::uint32_t NT_RISCV_CSR = 0x900;
// Values repeat across owners, so 16 is both NT_LWPSTATUS and this type. A type means something
// only inside its owner's handler.
inline constexpr std::uint32_t NT_FREEBSD_PROCSTAT_AUXV = 16;
inline constexpr std::uint32_t NT_NETBSDCORE_PROCINFO = 1;
inline constexpr std::uint32_t NT_NETBSDCORE_AUXV = 2;
inline constexpr std::uint32_t NT_NETBSDCORE_LWPSTATUS = 24;
inline constexpr std::uint32_t NT_NETBSDCORE_REGISTERS = 33;
inline constexpr std::uint32_t NT_NETBSDCORE_FLOAT_REGISTERS = 35;
inline constexpr std::uint32_t NT_OPENBSD_PROCINFO = 10;
inline constexpr std::uint32_t NT_OPENBSD_AUXV = 11;
inline constexpr std::uint32_t NT_OPENBSD_REGS = 20;
inline constexpr std::uint32_t NT_OPENBSD_FPREGS = 21;
inline constexpr std::uint32_t NT_OPENBSD_XFPREGS = 22;
inline constexpr std::uint32_t NT_OPENBSD_WCOOKIE = 23;
inline constexpr std::uint32_t QNT_CORE_INFO = 7;
inline constexpr std::uint32_t QNT_CORE_STATUS = 8;
inline constexpr std::uint32_t QNT_CORE_GREG = 9;
inline constexpr std::uint32_t QNT_CORE_FPREG = 10;

// The smallest descriptors the process records need; a shorter one fails the note.
inline constexpr std::uint64_t FREEBSD_STATUS_REGISTERS_AT = 28;
// FREEBSD_STATUS_REGISTERS_AT is both the minimum status size and the place where its registers
// start.
inline constexpr std::uint64_t FREEBSD_INFO_SIZE = 108;
inline constexpr std::uint64_t NETBSD_INFO_SIZE = 156;
inline constexpr std::uint64_t OPENBSD_INFO_SIZE = 104;
inline constexpr std::uint64_t QNX_STATUS_SIZE = 16;
// The thread record's registers follow its kind word at 0, its thread id at 4 and its active flag
// at 8.
inline constexpr std::uint64_t WIN32_THREAD_REGISTERS_AT = 12;

// The handle must carry the core record that elf_make_core_data attached, since this makes no null
// check.
[[nodiscard]] elf_core_data& core_of(mox* handle) { return *elf_data(handle)->core; }

// Every handler below treats an empty field read through this view as one the descriptor cannot
// supply.
[[nodiscard]] elf_note_view view_of(const mox* handle, const elf_note& note) {
  return elf_note_view(*handle->target, note);
}

// The name bytes as the note gives them, its terminating NUL included.
[[nodiscard]] std::string_view name_of(const elf_note& note) {
  return {reinterpret_cast<const char*>(note.name), static_cast<std::size_t>(note.name_size)};
}

// This is an exact match. "GDB" needs name_size 4 with a NUL at index 3, so "GDBX" or an
// unterminated "GDB" fails.
[[nodiscard]] bool owner_is(const elf_note& note, std::string_view owner) {
  return note.name_size == owner.size() + 1 && std::memcmp(note.name, owner.data(), owner.size()) == 0 &&
         note.name[owner.size()] == '\0';
}

// Text fields of process records are fixed-size arrays that need not end in a NUL.
[[nodiscard]] const char* core_string(mox* handle, const elf_note_view& view, std::uint64_t offset,
                                      std::uint64_t length) {
  const std::optional<std::string_view> text = view.text(offset, length);
  // The copy lives in the handle's pool, so it outlives the note buffer that elf_load_note_area
  // frees.
  return text ? pool_copy_text(handle, *text) : nullptr;
}

[[nodiscard]] mox_section* contents_section(mox* handle, const char* name, std::uint64_t size, std::uint64_t position,
                                            unsigned align_power) {
  // Duplicates are allowed, since each thread of the core brings a section of the same name.
  mox_section* section = mox_section_create_duplicate(handle, name, MOX_SEC_HAS_CONTENTS);
  if (section == nullptr) return nullptr;
  section->size = size;
  section->file_pos = static_cast<mox_file_ptr>(position);
  // align_power is a log2, so 2 means 4-byte alignment.
  section->align_log2 = align_power;
  return section;
}

[[nodiscard]] bool note_section(mox* handle, const char* name, const elf_note& note, unsigned align_power) {
  return contents_section(handle, name, note.desc_size, note.desc_pos, align_power) != nullptr;
}

// The auxiliary vectors of the BSDs start after a 4-byte structure size.
[[nodiscard]] bool bsd_auxv(mox* handle, const elf_note& note) {
  if (note.desc_size < 4) return false;  // not even the size word
  // A 100-byte descriptor gives a 96-byte ".auxv" that starts 4 bytes in.
  return contents_section(handle, ".auxv", note.desc_size - 4, note.desc_pos + 4, 2) != nullptr;
}

[[nodiscard]] bool pseudo_for_note(mox* handle, const char* name, const elf_note& note) {
  // The section spans the whole descriptor and is named per thread by elf_make_pseudo_section.
  return elf_make_pseudo_section(handle, name, note.desc_size, note.desc_pos);
}

// A register set that belongs to the ".reg" of the thread: an existing ".reg" takes its size.
[[nodiscard]] bool thread_registers(mox* handle, std::uint64_t size, std::uint64_t position) {
  // When ".reg" exists, only its size changes. Its position stays, and no per-thread section is
  // added.
  if (mox_section* existing = mox_section_by_name(handle, ".reg")) {
    existing->size = size;
    return true;
  }
  return elf_make_pseudo_section(handle, ".reg", size, position);
}

// Windows process records: a kind word, then a record whose layout the kind selects.
constexpr std::array<const char*, 4> win32_kind_names = {"NOTE_INFO_PROCESS", "NOTE_INFO_THREAD", "NOTE_INFO_MODULE",
                                                         "NOTE_INFO_MODULE64"};
// These are the minimum descriptor sizes for kinds 1 to 4, indexed by kind - 1. Each one reaches
// the end of the last word its handler reads, and 16 covers the 64-bit base plus the name-size
// word at 12.
constexpr std::array<std::uint64_t, 4> win32_minimum_sizes = {12, 12, 12, 16};
static_assert(win32_kind_names.size() == win32_minimum_sizes.size());

[[nodiscard]] bool win32_thread(mox* handle, const elf_note& note) {
  const elf_note_view view = view_of(handle, note);
  const std::optional<std::int32_t> thread = view.word(4);
  const std::optional<std::int32_t> active = view.word(8);
  if (!thread || !active) return false;
  // win32_process_status has already required 12 bytes, so this subtraction cannot wrap.
  const std::uint64_t size = note.desc_size - WIN32_THREAD_REGISTERS_AT;
  const std::uint64_t position = note.desc_pos + WIN32_THREAD_REGISTERS_AT;
  // Thread 7 gives ".reg/7".
  const char* name = pool_format_text(handle, ".reg/%ld", static_cast<long>(*thread));
  if (name == nullptr || contents_section(handle, name, size, position, 2) == nullptr) return false;
  // Only the active thread also answers to ".reg", and only when no earlier thread took that name.
  if (*active == 0 || mox_section_by_name(handle, ".reg") != nullptr) return true;
  return contents_section(handle, ".reg", size, position, 2) != nullptr;
}

// The module's name: its base address, in as many digits as the record has address bytes.
[[nodiscard]] const char* win32_module_name(mox* handle, const elf_note_view& view, bool wide) {
  if (wide) {
    const std::optional<std::uint64_t> base = view.word64(4);
    // A narrow base of 0x400000 gives ".module/00400000", and a wide base prints 16 hex digits.
    return base ? pool_format_text(handle, ".module/%016lx", static_cast<unsigned long>(*base)) : nullptr;
  }
  const std::optional<std::int32_t> base = view.word(4);
  return base ? pool_format_text(handle, ".module/%08lx", static_cast<unsigned long>(static_cast<std::uint32_t>(*base)))
              : nullptr;
}

[[nodiscard]] bool win32_module(mox* handle, const elf_note& note, bool wide) {
  const elf_note_view view = view_of(handle, note);
  // The name-size word follows the base address, and the wider base moves it from 8 to 12.
  const std::optional<std::int32_t> name_size_word = view.word(wide ? 12 : 8);
  const char* name = win32_module_name(handle, view, wide);
  if (name == nullptr || !name_size_word) return false;
  const auto name_size = static_cast<std::uint32_t>(*name_size_word);
  mox_section* section = contents_section(handle, name, note.desc_size, note.desc_pos, 2);
  if (section == nullptr) return false;
  // A descriptor too small for its name keeps its section with size 0, and the note still counts
  // as parsed.
  if (note.desc_size < 12 + std::uint64_t{name_size}) {
    _mox_diagnostic("%pB: win32pstatus NOTE_INFO_MODULE of size %lu is too small to contain a name of size %u",
                    static_cast<void*>(handle), static_cast<unsigned long>(note.desc_size), name_size);
    section->size = 0;
  }
  return true;
}

[[nodiscard]] bool win32_process_status(mox* handle, const elf_note& note) {
  const elf_note_view view = view_of(handle, note);
  const std::optional<std::int32_t> kind_word = view.word(0);
  // Without a kind word the note is ignored rather than failed.
  if (!kind_word) return true;
  const auto kind = static_cast<std::uint32_t>(*kind_word);
  // Kinds outside 1 to 4 are ignored.
  if (kind < 1 || kind > win32_kind_names.size()) return true;
  // A short record draws a warning and is skipped without failing the walk.
  if (note.desc_size < win32_minimum_sizes[kind - 1]) {
    _mox_diagnostic("%pB: warning: win32pstatus %s of size %lu bytes is too small", static_cast<void*>(handle),
                    win32_kind_names[kind - 1], static_cast<unsigned long>(note.desc_size));
    return true;
  }
  elf_core_data& core = core_of(handle);
  switch (kind) {
    case 1:
      // Fields missing from the record keep the values already known.
      core.pid = view.word(4).value_or(core.pid);
      core.signal = view.word(8).value_or(core.signal);
      return true;
    case 2:
      return win32_thread(handle, note);
    default:
      // Kinds 3 and 4 are modules, and only kind 4 has a 64-bit base address.
      return win32_module(handle, note, kind == 4);
  }
}

// Register sets that debuggers add, named only together with their owner.
[[nodiscard]] const char* owned_register_note(const elf_note& note) {
  // Only the "GDB" and "LINUX" owners name register notes here. Other owners get nullptr and no
  // section.
  if (owner_is(note, "GDB")) {
    if (note.type == NT_GDB_TDESC) return ".gdb-tdesc";
    if (note.type == NT_RISCV_CSR) return ".reg-riscv-csr";
    return nullptr;
  }
  if (!owner_is(note, "LINUX")) return nullptr;
  if (note.type == NT_PRXFPREG) return ".reg-xfp";
  return find_name(linux_register_notes, note.type);
}

// FreeBSD process status: version, sizes, then the signal, the thread and the general registers.
// None of our targets brings a parser of its own for it.
[[nodiscard]] bool freebsd_process_status(mox* handle, const elf_note& note) {
  const elf_note_view view = view_of(handle, note);
  // Only version 1 of the record is understood.
  if (view.size() < FREEBSD_STATUS_REGISTERS_AT || view.word(0) != 1) return false;
  const std::optional<std::int32_t> register_size = view.word(8);
  const std::optional<std::int32_t> signal = view.word(20);
  const std::optional<std::int32_t> thread = view.word(24);
  if (!register_size || !signal || !thread) return false;
  elf_core_data& core = core_of(handle);
  // The first status note's signal wins. Each note still sets the thread, so the ".reg" made below
  // carries its own thread id.
  if (core.signal == 0) core.signal = *signal;
  core.lwpid = *thread;
  const auto size = static_cast<std::uint32_t>(*register_size);
  // The register block must fit after offset 28. A 200-byte descriptor with 172-byte registers
  // ends exactly at 200 and fits.
  if (!range_fits(FREEBSD_STATUS_REGISTERS_AT, size, view.size())) return false;
  return elf_make_pseudo_section(handle, ".reg", size, note.desc_pos + FREEBSD_STATUS_REGISTERS_AT);
}

[[nodiscard]] bool freebsd_process_info(mox* handle, const elf_note& note) {
  const elf_note_view view = view_of(handle, note);
  if (view.size() < FREEBSD_INFO_SIZE || view.word(0) != 1) return false;
  elf_core_data& core = core_of(handle);
  // The program is a 17-byte field at 8 and the command an 81-byte field at 25. A full field
  // without a NUL is still copied whole.
  core.program = core_string(handle, view, 8, 17);
  core.command = core_string(handle, view, 25, 81);
  if (core.program == nullptr || core.command == nullptr) return false;
  // Older releases end the record before the pid.
  if (const std::optional<std::int32_t> pid = view.word(108)) core.pid = *pid;
  return true;
}

// "NetBSD-CORE@123" names thread 123.
void netbsd_thread_from_name(mox* handle, const elf_note& note) {
  constexpr std::string_view owner = "NetBSD-CORE@";
  const auto* name = reinterpret_cast<const char*>(note.name);
  const std::string_view text(name, strnlen(name, static_cast<std::size_t>(note.name_size)));
  // A name with nothing after the '@' position, such as "NetBSD-CORE" (11 bytes) or "NetBSD-CORE@"
  // (12 bytes), leaves lwpid alone.
  if (text.size() <= owner.size() || text[owner.size() - 1] != '@') return;
  std::int64_t thread = 0;
  // The digits "123" accumulate to 123. Any non-digit, or a value above INT32_MAX, abandons the
  // parse and leaves lwpid unchanged.
  for (const char c : text.substr(owner.size())) {
    if (c < '0' || c > '9') return;
    thread = thread * 10 + (c - '0');
    if (thread > INT32_MAX) return;
  }
  core_of(handle).lwpid = static_cast<std::int32_t>(thread);
}

[[nodiscard]] bool netbsd_process_info(mox* handle, const elf_note& note) {
  const elf_note_view view = view_of(handle, note);
  if (view.size() < NETBSD_INFO_SIZE) return false;
  // The signal is at 8, the pid at 80 and a 31-byte command at 124.
  const std::optional<std::int32_t> signal = view.word(8);
  const std::optional<std::int32_t> pid = view.word(80);
  if (!signal || !pid) return false;
  elf_core_data& core = core_of(handle);
  core.signal = *signal;
  core.pid = *pid;
  core.command = core_string(handle, view, 124, 31);
  if (core.command == nullptr) return false;
  // The whole record is also kept as a section named per thread or process.
  return pseudo_for_note(handle, ".note.netbsdcore.procinfo", note);
}

[[nodiscard]] bool openbsd_process_info(mox* handle, const elf_note& note) {
  const elf_note_view view = view_of(handle, note);
  if (view.size() < OPENBSD_INFO_SIZE) return false;
  // The signal is at 8, the pid at 32 and a 31-byte command at 72.
  const std::optional<std::int32_t> signal = view.word(8);
  const std::optional<std::int32_t> pid = view.word(32);
  if (!signal || !pid) return false;
  elf_core_data& core = core_of(handle);
  core.signal = *signal;
  core.pid = *pid;
  core.command = core_string(handle, view, 72, 31);
  return core.command != nullptr;
}

// QNX names its register notes by the thread an earlier status note announced. The thread is
// kept per thread of the program rather than per handle, like the error code, so a file without
// a status note of its own names its registers by the last thread this thread saw, 1 before any.
thread_local std::int64_t qnx_current_thread = 1;

[[nodiscard]] bool qnx_status(mox* handle, const elf_note& note) {
  const elf_note_view view = view_of(handle, note);
  if (view.size() < QNX_STATUS_SIZE) return false;
  // The pid is at 0, the thread at 4, a flags byte at 8 and a signed 16-bit signal at 12.
  const std::optional<std::int32_t> pid = view.word(0);
  const std::optional<std::int32_t> thread = view.word(4);
  const std::optional<std::uint8_t> thread_flags = view.byte(8);
  const std::optional<std::int16_t> signal = view.signed16(12);
  if (!pid || !thread || !thread_flags || !signal) return false;
  elf_core_data& core = core_of(handle);
  core.pid = *pid;
  // The announced thread is remembered for the register notes that follow, whether or not it
  // becomes lwpid.
  qnx_current_thread = *thread;
  // A positive signal makes this thread the core's lwpid, and so does bit 0x80 of the flags byte.
  if (*signal > 0) {
    core.signal = *signal;
    core.lwpid = static_cast<std::int32_t>(qnx_current_thread);
  }
  if ((*thread_flags & 0x80) != 0) core.lwpid = static_cast<std::int32_t>(qnx_current_thread);
  // Thread 3 gives ".qnx_core_status/3". The plain name goes only to the first status note.
  const char* name = pool_format_text(handle, ".qnx_core_status/%ld", static_cast<long>(qnx_current_thread));
  if (name == nullptr || !note_section(handle, name, note, 2)) return false;
  if (mox_section_by_name(handle, ".qnx_core_status") != nullptr) return true;
  return note_section(handle, ".qnx_core_status", note, 2);
}

[[nodiscard]] bool qnx_registers(mox* handle, const elf_note& note, const char* base) {
  const char* name = pool_format_text(handle, "%s/%ld", base, static_cast<long>(qnx_current_thread));
  if (name == nullptr || !note_section(handle, name, note, 2)) return false;
  // The plain base name goes only to the thread recorded as lwpid, and only once. A status for
  // thread 3 with signal 11 sets lwpid 3, so the next register note makes ".reg/3" and ".reg".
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
// The descriptor size picks the row, and the other columns are byte offsets into it plus the size
// of the register block. A 432-byte note has a 16-bit signal at 136, the pid at 216, the thread at
// 308 and 76-byte registers at 356.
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
// Each row gives a size and the offset of a 16-byte program name. An 80-byte command follows right
// after it.
constexpr std::array<solaris_info_layout, 4> solaris_info_layouts = {{{260, 84}, {328, 120}, {360, 88}, {440, 136}}};

struct solaris_thread_layout {
  std::uint64_t size;
  std::uint64_t registers;
  std::uint64_t register_size;
  std::uint64_t float_registers;
  std::uint64_t float_register_size;
};
// The columns are size, register offset and size, and float-register offset and size.
constexpr std::array<solaris_thread_layout, 4> solaris_thread_layouts = {{
    {800, 344, 76, 420, 380},
    {896, 344, 152, 496, 400},
    {1296, 544, 224, 768, 528},
    {1392, 544, 304, 848, 544},
}};

[[nodiscard]] bool solaris_process_status(mox* handle, const elf_note& note) {
  for (const solaris_status_layout& layout : solaris_status_layouts) {
    // A size not in the table leaves the note to the generic handler alone.
    if (note.desc_size != layout.size) continue;
    const elf_note_view view = view_of(handle, note);
    const std::optional<std::int16_t> signal = view.signed16(layout.signal);
    const std::optional<std::int32_t> pid = view.word(layout.pid);
    const std::optional<std::int32_t> thread = view.word(layout.lwpid);
    if (!signal || !pid || !thread) return false;
    elf_core_data& core = core_of(handle);
    core.signal = *signal;
    core.pid = *pid;
    core.lwpid = *thread;
    // The registers go through thread_registers, so they are named after the thread just set.
    return thread_registers(handle, layout.register_size, note.desc_pos + layout.registers);
  }
  return true;
}

[[nodiscard]] bool solaris_process_info(mox* handle, const elf_note& note) {
  for (const solaris_info_layout& layout : solaris_info_layouts) {
    if (note.desc_size != layout.size) continue;
    const elf_note_view view = view_of(handle, note);
    elf_core_data& core = core_of(handle);
    core.program = core_string(handle, view, layout.program, 16);
    core.command = core_string(handle, view, layout.program + 16, 80);
    // Either text field missing fails the note.
    return core.program != nullptr && core.command != nullptr;
  }
  return true;
}

[[nodiscard]] bool solaris_float_registers(mox* handle, std::int32_t previous_thread, std::uint64_t size,
                                           std::uint64_t position) {
  // Looks for a ".reg2" named after the thread before this note, such as ".reg2/5". If found, it
  // takes this note's float registers in place.
  const char* earlier = pool_format_text(handle, "%s/%i", ".reg2", previous_thread);
  if (earlier == nullptr) return false;
  if (mox_section* existing = mox_section_by_name(handle, earlier)) {
    existing->size = size;
    existing->file_pos = static_cast<mox_file_ptr>(position);
    existing->align_log2 = 2;
    return true;
  }
  // Otherwise a new pair is named after the current lwpid.
  return elf_make_pseudo_section(handle, ".reg2", size, position);
}

// The thread status leaves the signal alone: the process status already gave the one that
// ended the process, and a thread's pending signal is not that.
[[nodiscard]] bool solaris_thread_status(mox* handle, const elf_note& note) {
  for (const solaris_thread_layout& layout : solaris_thread_layouts) {
    if (note.desc_size != layout.size) continue;
    const std::optional<std::int32_t> thread = view_of(handle, note).word(4);
    if (!thread) return false;
    elf_core_data& core = core_of(handle);
    // The previous thread is saved before lwpid changes, so solaris_float_registers can still find
    // its section.
    const std::int32_t previous_thread = core.lwpid;
    // This is set before the registers are made, so their per-thread names use this thread.
    core.lwpid = *thread;
    if (!thread_registers(handle, layout.register_size, note.desc_pos + layout.registers)) return false;
    return solaris_float_registers(handle, previous_thread, layout.float_register_size,
                                   note.desc_pos + layout.float_registers);
  }
  return true;
}

}  // namespace

bool elf_make_pseudo_section(mox* handle, const char* name, std::uint64_t size, std::uint64_t position) {
  const elf_core_data& core = core_of(handle);
  // A thread id wins over the pid, and lwpid 0 with pid 42 gives ".reg2/42".
  const int id = core.lwpid != 0 ? core.lwpid : core.pid;
  const char* thread_name = pool_format_text(handle, "%s/%d", name, id);
  if (thread_name == nullptr || contents_section(handle, thread_name, size, position, 2) == nullptr) return false;
  // The first thread seen also answers to the plain name.
  if (mox_section_by_name(handle, name) != nullptr) return true;
  return contents_section(handle, name, size, position, 2) != nullptr;
}

bool elf_core_note_generic(mox* handle, const elf_note& note) {
  const elf_target_params& params = *elf_params(handle);
  switch (note.type) {
    case NT_PRSTATUS:
      // Targets without a parser of their own accept the note unparsed.
      return params.core_process_status == nullptr || params.core_process_status(handle, note);
    case NT_PRPSINFO:
    case NT_PSINFO:
      return params.core_process_info == nullptr || params.core_process_info(handle, note);
    case NT_FPREGSET:
      return pseudo_for_note(handle, ".reg2", note);
    case NT_AUXV:
      // The alignment follows the word size: a 32-bit word gives power 2 and a 64-bit word gives
      // power 3.
      return note_section(handle, ".auxv", note, 1 + params.sizes->word_bits / 32);
    case NT_WIN32PSTATUS:
      // The note needs a kind word and an owner that begins "win32", or it is ignored.
      if (note.desc_size < 4 || !name_of(note).starts_with("win32")) return true;
      return win32_process_status(handle, note);
    case NT_FILE:
      return pseudo_for_note(handle, ".note.linuxcore.file", note);
    case NT_SIGINFO:
      return pseudo_for_note(handle, ".note.linuxcore.siginfo", note);
    default:
      break;
  }
  const char* name = owned_register_note(note);
  // The remaining types are register notes named by their owner, and unknown ones are ignored.
  return name == nullptr || pseudo_for_note(handle, name, note);
}

bool elf_core_note_freebsd(mox* handle, const elf_note& note) {
  // A failed status or info parse fails the note.
  if (note.type == NT_PRSTATUS) return freebsd_process_status(handle, note);
  if (note.type == NT_PRPSINFO) return freebsd_process_info(handle, note);
  if (note.type == NT_FREEBSD_PROCSTAT_AUXV) return bsd_auxv(handle, note);
  const char* name = find_name(freebsd_section_notes, note.type);
  // Unknown types are ignored.
  return name == nullptr || pseudo_for_note(handle, name, note);
}

bool elf_core_note_netbsd(mox* handle, const elf_note& note) {
  // The thread is taken from the owner name first, so each section this note makes carries it.
  netbsd_thread_from_name(handle, note);
  switch (note.type) {
    case NT_NETBSDCORE_PROCINFO:
      return netbsd_process_info(handle, note);
    case NT_NETBSDCORE_AUXV:
      return bsd_auxv(handle, note);
    case NT_NETBSDCORE_LWPSTATUS:
      return pseudo_for_note(handle, ".note.netbsdcore.lwpstatus", note);
    case NT_NETBSDCORE_REGISTERS:
      return pseudo_for_note(handle, ".reg", note);
    case NT_NETBSDCORE_FLOAT_REGISTERS:
      return pseudo_for_note(handle, ".reg2", note);
    default:
      return true;
  }
}

bool elf_core_note_openbsd(mox* handle, const elf_note& note) {
  switch (note.type) {
    case NT_OPENBSD_PROCINFO:
      return openbsd_process_info(handle, note);
    case NT_OPENBSD_AUXV:
      // This aux vector has no size word in front, unlike the FreeBSD and NetBSD ones, so it is
      // taken whole.
      return note_section(handle, ".auxv", note, 2);
    case NT_OPENBSD_WCOOKIE:
      return note_section(handle, ".wcookie", note, 2);
    case NT_OPENBSD_REGS:
      return pseudo_for_note(handle, ".reg", note);
    case NT_OPENBSD_FPREGS:
      return pseudo_for_note(handle, ".reg2", note);
    case NT_OPENBSD_XFPREGS:
      return pseudo_for_note(handle, ".reg-xfp", note);
    default:
      return true;
  }
}

bool elf_core_note_qnx(mox* handle, const elf_note& note) {
  switch (note.type) {
    case QNT_CORE_INFO:
      return pseudo_for_note(handle, ".qnx_core_info", note);
    case QNT_CORE_STATUS:
      return qnx_status(handle, note);
    case QNT_CORE_GREG:
      return qnx_registers(handle, note, ".reg");
    case QNT_CORE_FPREG:
      return qnx_registers(handle, note, ".reg2");
    // Unknown types are ignored.
    default:
      return true;
  }
}

bool elf_core_note_spu(mox* handle, const elf_note& note) {
  // The owner matched "SPU/", so the name has at least those bytes before its end.
  const char* name = pool_copy_text(handle, name_of(note).substr(0, note.name_size - 1));
  return name != nullptr && note_section(handle, name, note, 1);
}

bool elf_core_note_solaris(mox* handle, const elf_note& note) {
  bool parsed = true;
  switch (note.type) {
    case NT_PRSTATUS:
      parsed = solaris_process_status(handle, note);
      break;
    case NT_PRPSINFO:
    case NT_PSINFO:
      parsed = solaris_process_info(handle, note);
      break;
    case NT_LWPSTATUS:
      parsed = solaris_thread_status(handle, note);
      break;
    case NT_LWPSINFO:
      if (note.desc_size == 128 || note.desc_size == 152)
        core_of(handle).lwpid = view_of(handle, note).word(4).value_or(core_of(handle).lwpid);
      break;
    default:
      break;
  }
  // Each Solaris note also goes through the generic handler unless its own parse failed. So
  // NT_PRSTATUS reaches core_process_status too, and types the switch skips, like NT_AUXV, are
  // still handled.
  return parsed && elf_core_note_generic(handle, note);
}

}  // namespace libmox
