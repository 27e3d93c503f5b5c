// Benchmarks of scanning large Intel HEX and S-record files against one plain read of the same
// bytes; the scan should cost a small constant times the read, with pool memory that does not
// grow with the file beyond its section records.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "lib/core/core_test_util.h"
#include "lib/mox.h"

using namespace libmox;
using libmox::testing::scratch_file;

namespace {

// The generators stop adding records once the text reaches this size, so each file is this size
// plus less than one record group and the end record.
constexpr std::size_t FILE_BYTES = 32u << 20;
constexpr char DIGITS[] = "0123456789ABCDEF";

// Appends a byte as two uppercase hex digits, high nibble first: 0x3A gives "3A".
void put_hex(std::string& out, unsigned byte) {
  out += DIGITS[(byte >> 4) & 0xF];
  out += DIGITS[byte & 0xF];
}

// 16-byte data records with an extended linear address record at every 64 KiB.
std::string big_ihex() {
  std::string text;
  text.reserve(FILE_BYTES + 64);
  // Each data record covers 16 addresses; when the low 16 bits of the address are zero (address 0
  // included), a type 04 record first gives the high 16 bits.
  for (std::uint32_t address = 0; text.size() < FILE_BYTES; address += 16) {
    if ((address & 0xFFFF) == 0) {
      const unsigned high = address >> 16;
      text += ":02000004";
      put_hex(text, high >> 8);
      put_hex(text, high & 0xFF);
      // Checksum is the two's complement of the byte sum: count 2, address 0, type 4 and the two
      // high bytes; for high = 1 the sum is 7 and the checksum 0xF9.
      put_hex(text, (0x100 - ((2 + 4 + (high >> 8) + (high & 0xFF)) & 0xFF)) & 0xFF);
      text += '\n';
    }
    // The sum starts with the count 16 and both address bytes; type 00 adds nothing.
    unsigned sum = 16 + ((address >> 8) & 0xFF) + (address & 0xFF);
    text += ":10";
    put_hex(text, (address >> 8) & 0xFF);
    put_hex(text, address & 0xFF);
    text += "00";
    for (unsigned i = 0; i < 16; ++i) {
      // Each data byte is the low byte of its own address, so the contents repeat every 256 bytes.
      put_hex(text, (address + i) & 0xFF);
      sum += (address + i) & 0xFF;
    }
    // At address 0 the sum is 16 + (0+…+15) = 136 = 0x88, giving checksum 0x78.
    put_hex(text, (0x100 - (sum & 0xFF)) & 0xFF);
    text += '\n';
  }
  return text + ":00000001FF\n";
}

// S3 records of 32 bytes each, in one run.
std::string big_srec() {
  std::string text;
  text.reserve(FILE_BYTES + 64);
  for (std::uint32_t address = 0; text.size() < FILE_BYTES; address += 32) {
    // 37 is the count byte 0x25 written next: 4 address bytes, 32 data bytes and 1 checksum byte.
    unsigned sum = 37;
    text += "S325";
    // The four address bytes, most significant first, each added to the sum.
    for (int shift = 24; shift >= 0; shift -= 8) {
      put_hex(text, (address >> shift) & 0xFF);
      sum += (address >> shift) & 0xFF;
    }
    for (unsigned i = 0; i < 32; ++i) {
      // Data bytes are i*7 truncated to a byte, the same in every record.
      put_hex(text, i * 7 & 0xFF);
      sum += i * 7 & 0xFF;
    }
    // S-record checksum: the ones' complement of the sum's low byte.
    put_hex(text, ~sum & 0xFF);
    text += '\n';
  }
  return text + "S9030000FC\n";
}

void BM_PlainRead(benchmark::State& state) {
  const scratch_file file(big_ihex());
  // One 64 KiB buffer reused by every iteration; only the byte total is kept.
  static char buffer[64 * 1024];
  for (auto _ : state) {
    FILE* f = std::fopen(file.path(), "rb");
    std::size_t total = 0;
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) != 0;) total += n;
    std::fclose(f);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_BYTES));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

// The file is written once; each iteration opens it and recognises it as an object, which is the
// scan being measured, then closes it.
void scan_file(benchmark::State& state, const std::string& text) {
  (void)mox_init_library();
  const scratch_file file(text);
  std::uint64_t pool_bytes = 0;
  for (auto _ : state) {
    mox* h = mox_open_read(file.path(), nullptr);
    if (h == nullptr || !mox_recognise(h, MOX_FORMAT_OBJECT)) {
      state.SkipWithError("not recognised");
      break;
    }
    benchmark::DoNotOptimize(h->section_count);
    pool_bytes = h->allocated_bytes;
    (void)mox_close(h);
  }
  // Bytes processed uses the text's actual size, so throughput compares directly with
  // BM_PlainRead.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["pool_bytes"] = static_cast<double>(pool_bytes);
}

void BM_ScanIntelHex(benchmark::State& state) {
  scan_file(state, big_ihex());
}
BENCHMARK(BM_ScanIntelHex)->Unit(benchmark::kMillisecond);

void BM_ScanSRecords(benchmark::State& state) {
  scan_file(state, big_srec());
}
BENCHMARK(BM_ScanSRecords)->Unit(benchmark::kMillisecond);

}  // namespace
