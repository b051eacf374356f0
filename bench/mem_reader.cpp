// Sequential reading through a MemReader against a plain memcpy of the same
// bytes in the same pieces. The list is written by a MemWriter in pieces of
// `chunk` bytes (buffer chunks) or cut out of one region (memory chunks);
// the reader delivers `piece` bytes per Read.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "host/host_pei.h"
#include "stream/mem_reader.h"
#include "stream/mem_writer.h"

namespace {

constexpr u32 kTotal = 16u << 20;

std::vector<u8> Data() {
  std::vector<u8> data(kTotal);
  for (u32 i = 0; i < kTotal; ++i) data[i] = (u8)(i * 2654435761u >> 24);
  return data;
}

ChunkList* WriteList(const std::vector<u8>& data, u32 chunk) {
  MemWriter* writer = CreateMemWriter(GetBufferManager(GetBlockStore()));
  WriteStream* stream = writer->GetStream();
  stream->Open("");
  for (u32 at = 0; at < kTotal; at += chunk) stream->Write(data.data() + at, chunk);
  ChunkList* list = writer->GetChunkList();
  writer->Release();
  return list;
}

void ReadThrough(benchmark::State& state, ChunkList* list, u32 piece) {
  std::vector<u8> out(piece);
  MemReader* reader = CreateMemReader(list);
  ReadStream* stream = reader->GetStream();
  for (auto _ : state) {
    stream->Open("");
    u32 count = 0;
    u64 total = 0;
    while (stream->Read(out.data(), piece, &count) == SR_SUCCESS) {
      benchmark::DoNotOptimize(out.data());
      total += count;
    }
    stream->Close();
    if (total != kTotal) state.SkipWithError("short read");
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kTotal);
  reader->Release();
}

// Arguments: chunk size of the list, piece size of the reads.
void BM_MemReaderBufferChunks(benchmark::State& state) {
  HostPei pei;
  std::vector<u8> data = Data();
  ChunkList* list = WriteList(data, (u32)state.range(0));
  ReadThrough(state, list, (u32)state.range(1));
  state.counters["chunks"] = (double)(kTotal / state.range(0));
  DestroyChunkList(list);
}
BENCHMARK(BM_MemReaderBufferChunks)
    ->Args({8192, 8192})
    ->Args({8192, 1024})
    ->Args({16384, 16384})
    ->Args({1024, 1024})
    ->Args({1024, 8192});

// Memory chunks of the given size over one region: the chunk walk alone,
// without the manager's record search behind each buffer chunk.
void BM_MemReaderMemoryChunks(benchmark::State& state) {
  HostPei pei;
  std::vector<u8> data = Data();
  u32 chunk = (u32)state.range(0);
  ChunkList* list = CreateChunkList();
  for (u32 at = 0; at < kTotal; at += chunk) AppendMemoryChunk(list, data.data() + at, chunk);
  ReadThrough(state, list, (u32)state.range(1));
  state.counters["chunks"] = (double)(kTotal / chunk);
  DestroyChunkList(list);
}
BENCHMARK(BM_MemReaderMemoryChunks)
    ->Args({kTotal, 1024})
    ->Args({kTotal, 8192})
    ->Args({8192, 8192})
    ->Args({1024, 1024})
    ->Args({1024, 8192});

// The same bytes copied from one contiguous buffer in the same pieces.
void BM_Memcpy(benchmark::State& state) {
  std::vector<u8> data = Data();
  u32 piece = (u32)state.range(0);
  std::vector<u8> out(piece);
  for (auto _ : state) {
    for (u32 at = 0; at < kTotal; at += piece) {
      std::memcpy(out.data(), data.data() + at, piece);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kTotal);
}
BENCHMARK(BM_Memcpy)->Arg(1024)->Arg(8192)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
