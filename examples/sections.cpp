// Prints the sections of object files, and of the members of archives, with the mox library.
#include <mox/mox.h>

#include <cinttypes>
#include <cstdio>

using namespace libmox;

namespace {

const char* program_name = "sections";

void print_error(const char* name) {
  std::fprintf(stderr, "%s: %s: %s\n", program_name, name, mox_error_text(mox_get_error()));
}

// A few of the flags, enough to tell code, data and bss apart.
void print_flags(mox_section_flags flags) {
  const struct {
    mox_section_flags flag;
    const char* name;
  } names[] = {{MOX_SEC_ALLOCATED, "alloc"}, {MOX_SEC_HAS_CONTENTS, "contents"}, {MOX_SEC_CODE, "code"},
               {MOX_SEC_READ_ONLY, "readonly"}, {MOX_SEC_DEBUGGING, "debug"}};
  const char* separator = "";
  for (const auto& entry : names) {
    if ((flags & entry.flag) == 0) continue;
    std::printf("%s%s", separator, entry.name);
    separator = ",";
  }
  std::printf("\n");
}

bool print_sections(mox* handle) {
  if (!mox_recognise(handle, MOX_FORMAT_OBJECT) && !mox_recognise(handle, MOX_FORMAT_CORE)) {
    print_error(handle->file_name);
    return false;
  }
  std::printf("%s:\n", handle->file_name);
  for_each_section(handle, [](mox*, mox_section* section) {
    std::printf("  %-20s %8" PRIu64 " %10" PRIu64 "  ", section->name, section->size, section->vma);
    print_flags(section->flags);
  });
  return true;
}

// Members come one at a time; each is closed once the next one is open. mox_archive_walk_next
// never hands back the member just closed, which a damaged archive could make
// mox_archive_next_member do.
bool print_members(mox* archive) {
  // [member walk]
  bool ok = true;
  mox* previous = nullptr;
  while (mox* member = mox_archive_walk_next(archive, previous)) {
    if (previous != nullptr && !mox_close(previous)) ok = false;
    ok = print_sections(member) && ok;
    previous = member;
  }
  if (mox_get_error() != MOX_ERR_NO_MORE_MEMBERS) {
    print_error(archive->file_name);
    ok = false;
  }
  if (previous != nullptr && !mox_close(previous)) ok = false;
  // [member walk]
  return ok;
}

bool print_file(const char* path) {
  mox* handle = mox_open_read(path, nullptr);
  if (handle == nullptr) {
    print_error(path);
    return false;
  }
  bool ok = mox_recognise(handle, MOX_FORMAT_ARCHIVE) ? print_members(handle) : print_sections(handle);
  if (!mox_close(handle)) {
    print_error(path);
    ok = false;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  program_name = argv[0];
  mox_set_program_name(program_name);
  if (mox_init_library() != MOX_ABI_VERSION) {
    std::fprintf(stderr, "%s: the mox library does not match its headers\n", program_name);
    return 1;
  }
  bool ok = true;
  for (int i = 1; i < argc; ++i) ok = print_file(argv[i]) && ok;
  return ok ? 0 : 1;
}
