// Prints the size of each section of the files it is given, and of each member of an archive,
// with the C++ layer of the mox library.
#include <mox/mox.hpp>

#include <cinttypes>
#include <cstdio>

static void print(const mox::file_view& file) {
  std::printf("%.*s:\n", static_cast<int>(file.name().size()), file.name().data());
  for (mox::section s : file.sections())
    std::printf("  %-18.*s %6" PRIu64 "\n", static_cast<int>(s.name().size()), s.name().data(), s.size());
}

static int fail(const mox::error& error) {
  std::fflush(stdout);
  std::fprintf(stderr, "sizes: %s\n", error.message().c_str());
  return 1;
}

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    auto file = mox::file::open(argv[i]);
    if (!file) status = fail(file.error());
    else if (!file->is_archive()) print(*file);
    else for (const auto& member : file->members())
      if (member) print(*member); else status = fail(member.error());
  }
  return status;
}
