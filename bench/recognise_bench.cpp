// Benchmarks of the work `size` does per file: open, recognise, walk the sections, read the
// common symbols, close. Counters report the pool memory each handle used.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/elf/elf_test_util.h"
#include "lib/mox.h"

using namespace libmox;
using libmox::testing::elf32_builder;
using libmox::testing::elf32_test_symbol;
using libmox::testing::scratch_file;

namespace {

// The ELF standard values this file needs: a program-bits section type, alloc plus execute section
// flags (2|4), a symbol info byte of global binding and object type, and the reserved section
// index of common symbols.
constexpr std::uint32_t SHT_PROGBITS = 1;
constexpr std::uint32_t SHF_ALLOC_EXEC = 0x6;
constexpr std::uint8_t GLOBAL_OBJECT = 0x11;
constexpr std::uint16_t SHN_COMMON = 0xfff2;

// A relocatable AVR object with one code section per function and one common symbol per function,
// the shape -ffunction-sections -fcommon gives.
std::string avr_object(int functions) {
  elf32_builder b;
  b.little().machine(83).type(1).eflags(5);
  std::vector<elf32_test_symbol> symbols;
  for (int i = 0; i < functions; ++i) {
    b.section(".text.f" + std::to_string(i), SHT_PROGBITS, SHF_ALLOC_EXEC, 4).align(2);
    symbols.push_back({"c" + std::to_string(i), 1, 4, GLOBAL_OBJECT, SHN_COMMON, 0});
  }
  // Per the ELF standard, section counts and indices from 0xff00 upward do not fit the header's
  // 16-bit fields, so such objects need the extended forms; of the benchmark's arguments only
  // 70000 takes this path.
  if (functions >= 0xff00) b.extended_count().extended_name_index();
  b.symbols(symbols, 0);
  const std::vector<std::uint8_t> bytes = b.build();
  return {bytes.begin(), bytes.end()};
}

std::int64_t common_total(mox* h) {
  // The bound is taken as a byte count, so dividing by the pointer size gives the number of table
  // slots.
  std::vector<mox_symbol*> table(static_cast<std::size_t>(h->target->symbol_table_bound(h)) / sizeof(mox_symbol*));
  // A negative count (failure) skips the loop below and leaves the total at 0.
  const std::int64_t count = h->target->read_symbol_table(h, table.data());
  std::int64_t total = 0;
  for (std::int64_t i = 0; i < count; ++i)
    if (mox_is_com_section(table[i]->section)) total += static_cast<std::int64_t>(table[i]->value);
  return total;
}

// Each iteration is the whole per-file job, from open to close; the counter keeps the pool size of
// the last completed iteration, or 0 when the first one fails.
void report_file(benchmark::State& state, const char* path, bool with_common) {
  std::uint64_t pool_bytes = 0;
  for (auto _ : state) {
    mox* h = mox_open_read(path, nullptr);
    if (h == nullptr || !mox_recognise(h, MOX_FORMAT_OBJECT)) {
      state.SkipWithError("not recognised");
      break;
    }
    std::uint64_t text = 0;
    for_each_section(h, [&text](mox*, mox_section* s) {
      if ((s->flags & MOX_SEC_ALLOCATED) != 0) text += s->size;
    });
    // Keeps the section walk from being optimised away as unused work.
    benchmark::DoNotOptimize(text);
    if (with_common) benchmark::DoNotOptimize(common_total(h));
    // Read before mox_close, which releases the handle.
    pool_bytes = h->allocated_bytes;
    (void)mox_close(h);
  }
  state.counters["pool_bytes"] = static_cast<double>(pool_bytes);
}

void BM_SampleFirmware(benchmark::State& state) {
  (void)mox_init_library();
  report_file(state, ZOT_SOURCE_DIR "/samples/blink.elf", false);
}
BENCHMARK(BM_SampleFirmware);

void BM_ManySections(benchmark::State& state) {
  (void)mox_init_library();
  // The object is built and written once, outside the timed loop, and lives until report_file
  // returns.
  const scratch_file file(avr_object(static_cast<int>(state.range(0))));
  report_file(state, file.path(), state.range(1) != 0);
  // Items are sections per iteration, so the rate reads as sections per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Six runs: each of three function counts, without and with the common-symbol pass.
BENCHMARK(BM_ManySections)->ArgsProduct({{100, 10000, 70000}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace
