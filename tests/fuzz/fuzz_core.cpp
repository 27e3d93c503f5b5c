// libFuzzer target: recognise arbitrary bytes as a core file only, walk its sections, ask for the
// failing command, signal and process, and match it against a program.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "lib/mox.h"
#include "tests/fuzz/fuzz_walk.h"

using namespace libmox;

namespace {

// The program the cores are matched against: the input itself half the time (so that a core and
// its "program" share segments and notes), otherwise a fixed fixture.
const std::vector<std::uint8_t>& fixture_program() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::ifstream file(ZOT_FIXTURES_DIR "/avr-prog.elf", std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }();
  return bytes;
}

void match_against(mox* core, const std::uint8_t* data, std::size_t size) {
  mox* program = mox_open_memory("program", nullptr, data, size);
  if (program == nullptr) return;
  if (mox_recognise(program, MOX_FORMAT_OBJECT)) (void)mox_core_matches_executable(core, program);
  (void)mox_close(program);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!fuzz_walk::initialise_library()) return 0;
  mox* handle = mox_open_memory("fuzz.core", nullptr, data, size);
  if (handle == nullptr) return 0;
  if (size != 0 && (data[size - 1] & 1) != 0) handle->flags |= MOX_DECOMPRESS;
  if (mox_recognise(handle, MOX_FORMAT_CORE)) {
    fuzz_walk::read_sections(handle);
    (void)mox_core_command(handle);
    (void)mox_core_signal(handle);
    (void)mox_core_pid(handle);
    const std::vector<std::uint8_t>& fixture = fixture_program();
    if (size != 0 && (data[0] & 1) != 0)
      match_against(handle, data, size);
    else
      match_against(handle, fixture.data(), fixture.size());
  }
  (void)mox_close(handle);
  return 0;
}
