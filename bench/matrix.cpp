// pkgtool matrix: cells per second against the cores it may use. One plan of
// 32 cells (4 packages x 4 platform files x 2 boot modes, signed RSA-2048
// packages of 256 KiB) runs with -j N under taskset on cores 0 .. N-1, for
// N = 1, 2, 4 and 8; the rows of one run are the comparison (the ratio of a
// row's cells/s to the 1-core row's is the speed-up). Each cell is its own
// pkgtool extract process, so the figure includes process start-up.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/pkgwriter/pkgwriter.h"

namespace {

namespace fs = std::filesystem;
namespace pw = pkgwriter;

constexpr int kPackages = 4, kPlatforms = 4, kModes = 2;
constexpr int kCells = kPackages * kPlatforms * kModes;

void Write(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
}

// The plan's folder, made once: packages built with pkgtool itself.
const fs::path& PlanFolder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "pkgtool-matrix-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    const fs::path dir = pattern;
    pw::PKey key = pw::GenerateRsaKey(2048);
    Write(dir / "key.pem", pw::KeyPem(key.get(), true));
    Write(dir / "key.pub.pem", pw::KeyPem(key.get(), false));
    std::string image(256 * 1024, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = (char)(i * 2654435761u >> 13);
    Write(dir / "image.bin", image);
    std::string packages, platforms;
    for (int p = 0; p < kPackages; ++p) {
      const std::string name = "package" + std::to_string(p);
      Write(dir / (name + ".json"),
            "{\"format_version\": 2, \"entries\": ["
            "{\"guid\": \"supported_models\", \"data\": {\"models\": [\"0A1B\", \"0C2D\"]},"
            " \"sign\": {\"key\": \"key.pem\"}, \"signing_key_guid\": "
            "\"11111111-2222-3333-4444-555555555555\"},"
            "{\"guid\": \"whole_image\", \"version\": \"0" +
                std::to_string(p + 1) +
                "00000000000000\", \"data\": {\"file\": \"image.bin\"},"
                " \"sign\": {\"key\": \"key.pem\"}, \"signing_key_guid\": "
                "\"11111111-2222-3333-4444-555555555555\"}]}");
      const std::string command = std::string(PKGTOOL_PATH) + " build " +
                                  (dir / (name + ".json")).string() + " -o " +
                                  (dir / (name + ".upd")).string() + " >/dev/null";
      if (std::system(command.c_str()) != 0) std::abort();
      packages += std::string(p ? ", " : "") + "\"" + name + ".upd\"";
    }
    for (int q = 0; q < kPlatforms; ++q) {
      const std::string name = "platform" + std::to_string(q) + ".json";
      Write(dir / name,
            std::string("{\"system_id\": \"") + (q % 2 ? "0C2D" : "0A1B") +
                "\", \"key_directory\": [{\"key_guid\": \"11111111-2222-3333-4444-555555555555\","
                " \"flags\": \"0x121\", \"public_key_pem\": \"key.pub.pem\"}]}");
      platforms += std::string(q ? ", " : "") + "\"" + name + "\"";
    }
    Write(dir / "plan.json",
          "{\"packages\": [" + packages + "], \"platforms\": [" + platforms +
              "], \"boot_modes\": [0, 18], \"expect\": [{\"status\": \"EFI_SUCCESS\"}]}");
    return dir;
  }();
  return folder;
}

void BM_MatrixCells(benchmark::State& state) {
  const int cores = (int)state.range(0);
  if (cores > (int)sysconf(_SC_NPROCESSORS_ONLN)) {
    state.SkipWithError("fewer cores on this machine");
    return;
  }
  const fs::path& dir = PlanFolder();
  const std::string command = "taskset -c 0-" + std::to_string(cores - 1) + " " + PKGTOOL_PATH +
                              " matrix " + (dir / "plan.json").string() + " -j " +
                              std::to_string(cores) + " >/dev/null";
  for (auto _ : state) {
    const int status = std::system(command.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("pkgtool matrix failed");
      return;
    }
  }
  state.counters["cells_per_second"] =
      benchmark::Counter((double)kCells * (double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MatrixCells)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
