// A region image entry for tests: a nested container of region entries, the
// n-th (from 1) with the record (destination, length) and data bytes of its
// own size, byte i of it n + 13 i.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "tools/pkgwriter/pkgwriter.h"

struct TestRegion {
  uint32_t destination;
  uint32_t length;
  size_t data;
};

inline pkgwriter::Entry TestRegionImageEntry(std::initializer_list<TestRegion> regions) {
  pkgwriter::Container nested;
  nested.format_version = 1;
  uint8_t n = 0;
  for (const TestRegion& r : regions) {
    pkgwriter::Guid guid{};
    guid.bytes[0] = ++n;
    pkgwriter::Bytes data(r.data);
    for (size_t i = 0; i < r.data; ++i) data[i] = (uint8_t)(n + i * 13);
    pkgwriter::Entry e = pkgwriter::MakeEntry(guid, data);
    e.metadata.bytes = pkgwriter::RegionRecord(r.destination, r.length);
    nested.entries.push_back(e);
  }
  return pkgwriter::MakeEntry(pkgwriter::guids::kRegionImage, pkgwriter::WriteContainer(nested));
}
