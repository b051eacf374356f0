// Seed corpora: each fuzzer's seeds are written by the package writer when
// the tests run (nothing binary is kept in the tree). The writers live beside
// their harnesses; make_seeds.cpp calls them all.
#pragma once

#include <string>
#include <vector>

#include "tools/pkgwriter/pkgwriter.h"

// Collects the seeds of one corpus into one folder.
class SeedSink {
 public:
  explicit SeedSink(std::string folder) : folder_(std::move(folder)) {}
  void Add(const std::string& name, const pkgwriter::Bytes& bytes) const;
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};

// A version-2 package of entries; with sign, every entry with data except the
// options entry is signed with fuzz test key number `key` (fuzz_keys.h) under
// the key GUID that the extraction harness's key directory gives it.
pkgwriter::Bytes SeedPackage(std::vector<pkgwriter::Entry> entries, bool sign, size_t key = 0);

void WritePfsReaderSeeds(const SeedSink& sink);
void WriteExtractionSeeds(const SeedSink& sink);
void WriteVersionMapSeeds(const SeedSink& sink);
void WritePkgtoolInfoSeeds(const SeedSink& sink);
void WriteEccReaderSeeds(const SeedSink& sink);
void WritePkgtoolBuildSeeds(const SeedSink& sink);
void WritePkgtoolPlatformSeeds(const SeedSink& sink);
void WriteSigningSeeds(const SeedSink& sink);
