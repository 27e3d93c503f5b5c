// libFuzzer target: recognise arbitrary bytes as an archive (symbol map and long names included),
// then walk every member as an object, and every member the symbol map points at.
//
// The library refuses members of an archive held in memory, so each input is written to a file
// in a scratch folder and opened from there: every member is opened, recognised and read.
// Thin archives name files on disk. Their members are looked up in the same folder, which holds
// a few fixture copies, and while an input runs every open (by stream or by descriptor) outside
// that folder is refused and any open for writing stops the run: reading an archive must never
// write.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "lib/mox.h"
#include "tests/fuzz/fuzz_walk.h"

using namespace libmox;

namespace {

// The files the thin archive fixtures name, so that seeded thin archives find real members.
constexpr const char* scratch_files[] = {"avr-m328p.o", "avr-sections.o", "avr-common.o", "ar-nomap.a",
                                         "ar-thin-loop-a.a", "ar-thin-loop-b.a"};

std::string scratch_folder;
std::string archive_name;
bool guarding = false;

void remove_scratch() {
  for (const char* name : scratch_files) std::remove((scratch_folder + "/" + name).c_str());
  std::remove(archive_name.c_str());
  ::rmdir(scratch_folder.c_str());
}

// Runs before the guard is on: the guard stops any open for writing.
bool write_input(const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(archive_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = true;
  for (std::size_t done = 0; written && done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && written;
}

bool make_scratch() {
  char pattern[] = "/tmp/fuzz-archive-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return false;
  scratch_folder = pattern;
  archive_name = scratch_folder + "/fuzz.a";
  std::atexit(remove_scratch);
  for (const char* name : scratch_files) {
    std::ifstream in(std::string(ZOT_FIXTURES_DIR) + "/" + name, std::ios::binary);
    std::ofstream out(scratch_folder + "/" + name, std::ios::binary);
    if (!in || !out || !(out << in.rdbuf())) return false;
  }
  return true;
}

bool inside_scratch(const char* path) {
  const std::string p(path);
  if (p.compare(0, scratch_folder.size() + 1, scratch_folder + "/") != 0) return false;
  return p.find("/../") == std::string::npos && (p.size() < 3 || p.compare(p.size() - 3, 3, "/..") != 0);
}

using fopen_fn = FILE* (*)(const char*, const char*);

FILE* guarded_open(const char* symbol, const char* path, const char* mode) {
  static const auto real_fopen = reinterpret_cast<fopen_fn>(::dlsym(RTLD_NEXT, "fopen"));
  static const auto real_fopen64 = reinterpret_cast<fopen_fn>(::dlsym(RTLD_NEXT, "fopen64"));
  const fopen_fn real = std::strcmp(symbol, "fopen") == 0 ? real_fopen : real_fopen64;
  if (guarding) {
    if (std::strpbrk(mode, "wa+") != nullptr) __builtin_trap();
    if (!inside_scratch(path)) {
      errno = EACCES;
      return nullptr;
    }
  }
  return real(path, mode);
}

using open_fn = int (*)(const char*, int, ...);

// Entries that need not be regular files are opened through the descriptor call, so it is
// guarded the same way.
int guarded_open_descriptor(const char* symbol, const char* path, int flags, mode_t mode) {
  static const auto real_open = reinterpret_cast<open_fn>(::dlsym(RTLD_NEXT, "open"));
  static const auto real_open64 = reinterpret_cast<open_fn>(::dlsym(RTLD_NEXT, "open64"));
  const open_fn real = std::strcmp(symbol, "open") == 0 ? real_open : real_open64;
  if (guarding) {
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC | O_APPEND)) != 0) __builtin_trap();
    if (!inside_scratch(path)) {
      errno = EACCES;
      return -1;
    }
  }
  return real(path, flags, mode);
}

mode_t creation_mode(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, unsigned)) : 0;
}

// Walks a member that is an archive itself one level down, as the tool does.
void walk_member(mox* member, bool nested) {
  if (mox_recognise(member, MOX_FORMAT_OBJECT)) {
    fuzz_walk::read_sections(member);
    fuzz_walk::read_symbols(member);
    return;
  }
  if (nested || !mox_recognise(member, MOX_FORMAT_ARCHIVE)) return;
  (void)for_each_archive_member(member, [](mox* inner) { walk_member(inner, true); });
}

// Every member the symbol map names, opened by position the way a linker asks for it.
void walk_symbol_map(mox* archive) {
  const auto* data = static_cast<const mox_archive_data*>(archive->format_data);
  if (data == nullptr) return;
  // Many entries usually share a member; a few hundred are enough to reach the odd positions.
  const std::uint64_t count = data->map_entry_count < 256 ? data->map_entry_count : 256;
  for (std::uint64_t i = 0; i < count; ++i) {
    mox* member = archive->target->member_at_index(archive, i);
    if (member == nullptr) continue;
    (void)mox_recognise(member, MOX_FORMAT_OBJECT);
    (void)mox_close(member);
  }
}

}  // namespace

// The library and libFuzzer open files through these; both forward to the C library's own.
extern "C" FILE* fopen(const char* path, const char* mode) { return guarded_open("fopen", path, mode); }
extern "C" FILE* fopen64(const char* path, const char* mode) { return guarded_open("fopen64", path, mode); }
extern "C" int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = creation_mode(flags, arguments);
  va_end(arguments);
  return guarded_open_descriptor("open", path, flags, mode);
}
extern "C" int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = creation_mode(flags, arguments);
  va_end(arguments);
  return guarded_open_descriptor("open64", path, flags, mode);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = fuzz_walk::initialise_library() && make_scratch();
  if (!ready || !write_input(data, size)) return 0;
  guarding = true;
  mox* archive = mox_open_read(archive_name.c_str(), nullptr);
  if (archive != nullptr) {
    // The last byte decides whether members present compressed sections decompressed.
    if (size != 0 && (data[size - 1] & 1) != 0) archive->flags |= MOX_DECOMPRESS;
    if (mox_recognise(archive, MOX_FORMAT_ARCHIVE)) {
      (void)for_each_archive_member(archive, [](mox* member) { walk_member(member, false); });
      walk_symbol_map(archive);
    }
    (void)mox_close(archive);
  }
  guarding = false;
  return 0;
}
