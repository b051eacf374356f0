// Writes every fuzzer's seed corpus: make_seeds OUTPUT_FOLDER makes
// OUTPUT_FOLDER/<fuzzer>/ anew (whatever was there is removed, so each test
// run starts from the same corpus).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "fuzz/common/seeds.h"

#include "fuzz/common/fuzz_keys.h"

namespace fs = std::filesystem;

pkgwriter::Bytes SeedPackage(std::vector<pkgwriter::Entry> entries, bool sign, size_t key) {
  if (sign) {
    const FuzzKey& k = kFuzzKeys[key % kFuzzKeyCount];
    pkgwriter::PKey private_key = pkgwriter::LoadPrivateKeyPem(k.pem);
    for (pkgwriter::Entry& e : entries) {
      if (e.guid == pkgwriter::guids::kOptions || e.data.bytes.empty()) continue;
      pkgwriter::SignData(e, private_key.get(), k.options);
      e.signing_key = k.guid;
    }
  }
  pkgwriter::Container c;
  c.format_version = 2;
  c.entries = std::move(entries);
  return pkgwriter::WriteContainer(c);
}

void SeedSink::Add(const std::string& name, const pkgwriter::Bytes& bytes) const {
  std::ofstream out(fs::path(folder_) / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
  if (!out) throw std::runtime_error("cannot write seed " + name);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  struct Corpus {
    const char* name;
    void (*write)(const SeedSink&);
  } corpora[] = {{"pfs_reader", WritePfsReaderSeeds},
                 {"extraction", WriteExtractionSeeds},
                 {"version_map", WriteVersionMapSeeds},
                 {"pkgtool_info", WritePkgtoolInfoSeeds},
                 {"ecc_reader", WriteEccReaderSeeds},
                 {"pkgtool_build", WritePkgtoolBuildSeeds},
                 {"pkgtool_platform", WritePkgtoolPlatformSeeds},
                 // the extraction fuzzer's input, to the module and to pkgtool
                 {"pkgtool_decision", WriteExtractionSeeds},
                 {"signing", WriteSigningSeeds}};
  try {
    for (const Corpus& c : corpora) {
      fs::path folder = fs::path(argv[1]) / c.name;
      fs::remove_all(folder);
      fs::create_directories(folder);
      c.write(SeedSink(folder.string()));
      size_t count = 0;
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++count;
      std::printf("%s: %zu seeds in %s\n", c.name, count, folder.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
