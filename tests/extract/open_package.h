// Opens a container written by the package writer through a flat package
// reader, as the driver opens a flat package. The reader holds its own copy of
// the package once it is open, so the flat bytes need not outlive the call.
#pragma once

#include <gtest/gtest.h>

#include "decode/flat_package_reader.h"
#include "stream/buffer_manager.h"
#include "stream/pfs_reader.h"
#include "tools/pkgwriter/pkgwriter.h"

inline PfsReader* OpenPackage(const pkgwriter::Container& package) {
  pkgwriter::Bytes flat = pkgwriter::WriteFlatPackage(pkgwriter::WriteContainer(package));
  ReadStream* source = CreateFlatPackageReader(flat.data(), (u32)flat.size());
  EXPECT_NE(source, nullptr);
  if (source == nullptr) return nullptr;
  PfsReader* reader = CreatePfsReader(GetBufferManager(GetBlockStore()));
  EXPECT_NE(reader, nullptr);
  if (reader != nullptr && reader->OpenContainer(source, "") != SR_SUCCESS) {
    ADD_FAILURE() << "the package does not open";
    reader->Release();
    reader = nullptr;
  }
  source->Release();
  return reader;
}
