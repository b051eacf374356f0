// The container checksum against zlib's crc32 over the same 32 MiB.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "decode/crc32.h"
#include "host/host_pei.h"

namespace {

// 32u << 20 is 33,554,432, which fits the 32-bit lengths both checksum calls cast it to.
constexpr size_t kBytes = 32u << 20;

// Filled once, on the first call, from a fixed seed, so both benchmarks read identical bytes in
// every run. Callers fetch it before their timed loop, which keeps the fill out of the
// measurement.
const std::vector<u8>& Data() {
  static const std::vector<u8> data = [] {
    std::vector<u8> bytes(kBytes);
    std::mt19937 random(7);
    for (u8& byte : bytes) byte = (u8)random();
    return bytes;
  }();
  return data;
}

void BM_Crc32Update(benchmark::State& state) {
  HostPei pei;  // the lane tables come from its pool
  const std::vector<u8>& data = Data();
  for (auto _ : state) {
    u32 crc;
    // Restarting in each iteration makes every pass a complete checksum, as crc32 from 0 is below.
    Crc32Start(&crc);
    Crc32Update(&crc, data.data(), (u32)data.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)data.size());
}
BENCHMARK(BM_Crc32Update)->Unit(benchmark::kMillisecond);

void BM_ZlibCrc32(benchmark::State& state) {
  const std::vector<u8>& data = Data();
  for (auto _ : state) {
    uLong crc = crc32(0L, data.data(), (uInt)data.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)data.size());
}
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
