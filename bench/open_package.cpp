// Opening a 32 MiB package from an update file (find the marked payload,
// wrap it in place, inflate it into the container reader's copy, check every
// CRC) against plain zlib inflate of the same payload. Both report MB/s of
// package bytes, so their ratio is the cost of everything beyond inflate.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <memory>
#include <vector>

#include "decode/decompress_stream.h"
#include "extract/package_locator.h"
#include "host/host_pei.h"
#include "stream/buffer_manager.h"
#include "stream/chunk_list.h"
#include "stream/mem_reader.h"
#include "stream/pfs_reader.h"
#include "bench/firmware_like.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace {

constexpr size_t kImageBytes = 32u << 20;

struct Fixture {
  pkgwriter::Bytes package;
  pkgwriter::Bytes file;
  pkgwriter::UpdateFileLayout layout;
};

const Fixture& Data() {
  static const Fixture fixture = [] {
    const pkgwriter::Bytes image = FirmwareLike(kImageBytes, 11);
    pkgwriter::Container container;
    container.format_version = 2;
    container.entries.push_back(
        pkgwriter::MakeEntry(pkgwriter::guids::kSupportedModels, pkgwriter::ModelList({0x0A1B})));
    container.entries.push_back(pkgwriter::MakeEntry(pkgwriter::guids::kWholeImage, image));
    Fixture f;
    f.package = pkgwriter::WriteContainer(container);
    pkgwriter::UpdateFileOptions framing;
    framing.prefix = pkgwriter::Bytes(64 * 1024, 0x4D);
    f.file = pkgwriter::WriteUpdateFile(framing, f.package, &f.layout);
    return f;
  }();
  return fixture;
}

void BM_OpenPackageFromUpdateFile(benchmark::State& state) {
  const Fixture& f = Data();
  HostPei::Options options;
  options.arena_bytes = 160u << 20;
  for (auto _ : state) {
    // Memory is never given back within a PEI phase: each run gets its own.
    state.PauseTiming();
    auto pei = std::make_unique<HostPei>(options);
    state.ResumeTiming();
    u32 header = 0;
    u32 length = 0;
    if (!ScanMarkedPayload(f.file.data(), (u32)f.file.size(), &header, &length)) {
      state.SkipWithError("no payload");
      break;
    }
    ChunkList* list = ChunkListFromMemory(f.file.data() + header + kMarkerBlockSize, length);
    MemReader* reader = CreateMemReader(list);
    ReadStream* inflated = CreateDecompressStream(reader->GetStream());
    PfsReader* container = CreatePfsReader(GetBufferManager(GetBlockStore()));
    StreamStatus status = container->OpenContainer(inflated, "");
    inflated->Release();
    reader->Release();
    DestroyChunkList(list);
    if (status != SR_SUCCESS || container->GetContainerSize() != f.package.size()) {
      state.SkipWithError("container did not open");
      break;
    }
    container->Release();
    state.PauseTiming();
    pei.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.package.size());
}
BENCHMARK(BM_OpenPackageFromUpdateFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZlibInflateOfThePayload(benchmark::State& state) {
  const Fixture& f = Data();
  std::vector<uint8_t> out(f.package.size());
  for (auto _ : state) {
    uLongf size = (uLongf)out.size();
    int result = uncompress(out.data(), &size, f.file.data() + f.layout.payload.offset,
                            (uLong)f.layout.payload.size);
    if (result != Z_OK || size != f.package.size()) {
      state.SkipWithError("inflate failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.package.size());
}
BENCHMARK(BM_ZlibInflateOfThePayload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
