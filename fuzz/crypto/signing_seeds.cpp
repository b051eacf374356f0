// Seeds of the signing fuzzer: a right block recipe for every key, encoding
// and digest (half of them with a zero byte in front of the modulus), one
// recipe of every wrong field on a mid-sized key, and packages the module
// extracts once the harness signs them (a whole image, a region image with
// its version map, a system package, options in flash-update mode), their
// entries named after directory keys of every size.
#include "fuzz/common/seeds.h"
#include "fuzz/crypto/signing_blocks.h"
#include "fuzz/entry/extraction_input.h"
#include "tests/common/region_image.h"

namespace {

using pkgwriter::Bytes;
using pkgwriter::Entry;
namespace guids = pkgwriter::guids;
namespace in = extraction_input;
namespace sb = signing_blocks;

Bytes BlockSeed(size_t key, size_t digest, bool pss, bool extra, uint8_t fault, uint8_t salt) {
  const uint8_t shape = (uint8_t)(digest | (pss ? 4 : 0) | (extra ? 2 << 3 : 0));
  Bytes b = {0, (uint8_t)key, shape, fault, 5, 0x33, salt};
  for (int i = 0; i < 40; ++i) b.push_back((uint8_t)(key * 7 + i));
  return b;
}

// A version-2 container whose entries with data (options aside) name slot
// after slot, starting at first.
Bytes PackageSeed(std::vector<Entry> entries, uint8_t control, size_t first) {
  size_t slot = first;
  for (Entry& e : entries) {
    if (e.data.bytes.empty() || e.guid == guids::kOptions) continue;
    e.signing_key = sb::SlotGuid(slot % (6 * kSigningKeyCount));
    e.reserved16[4] = (uint8_t)(slot * 5);  // salt length
    slot += 7;
  }
  pkgwriter::Container c;
  c.format_version = 2;
  c.entries = std::move(entries);
  Bytes b = {1, control};
  const Bytes container = pkgwriter::WriteContainer(c);
  b.insert(b.end(), container.begin(), container.end());
  return b;
}

Bytes Image(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = (uint8_t)(seed + i * 11);
  return b;
}

Entry Models() {
  return pkgwriter::MakeEntry(guids::kSupportedModels, pkgwriter::ModelList({in::kSystemId}));
}

}  // namespace

void WriteSigningSeeds(const SeedSink& sink) {
  for (size_t k = 0; k < kSigningKeyCount - 1; ++k) {
    for (size_t d = 0; d < 3; ++d) {
      for (int pss = 0; pss < 2; ++pss) {
        sink.Add("block-" + std::to_string(k) + "-" + std::to_string(d) + "-" + std::to_string(pss),
                 BlockSeed(k, d, pss, (k + d) % 2 == 1, 0, (uint8_t)(k * 9 + d)));
      }
    }
  }
  sink.Add("block-2061-pss-sha256", BlockSeed(255, 1, true, false, 0, 32));
  for (uint8_t f = 1; f < 11; ++f) {
    sink.Add("block-fault-pkcs1-" + std::to_string(f), BlockSeed(9, 1, false, f % 2, f, 0));
    sink.Add("block-fault-pss-" + std::to_string(f), BlockSeed(9, 1, true, f % 2, f, 20));
  }

  pkgwriter::VersionRecord record;
  record.guid = guids::kRegionImage;
  record.version = {1, 2, 3, 4};
  record.type = {'A', '2', ' ', 'x'};
  record.name = u"regions";
  Entry nested_image = pkgwriter::MakeEntry(guids::kWholeImage, Image(700, 3));
  pkgwriter::Container nested;
  nested.format_version = 2;
  nested.entries = {Models(), nested_image};
  nested.entries[0].signing_key = sb::SlotGuid(sb::SlotIndex(9, true, 1));
  nested.entries[1].signing_key = sb::SlotGuid(sb::SlotIndex(3, false, 1));
  pkgwriter::UpdateFileOptions framing;
  Entry system =
      pkgwriter::MakeEntry(guids::kSystemPackage,
                           pkgwriter::WriteUpdateFile(framing, pkgwriter::WriteContainer(nested)));
  system.metadata.bytes = pkgwriter::SystemList({in::kOtherSystemId, in::kSystemId});
  for (size_t first = 0; first < 6 * kSigningKeyCount; first += 13) {
    const std::string n = std::to_string(first);
    const uint8_t flat = first % 2 == 1 ? in::kRepair : 0;
    sink.Add("package-whole-" + n,
             PackageSeed({Models(), pkgwriter::MakeEntry(guids::kWholeImage, Image(900, 1))}, flat,
                         first));
    sink.Add(
        "package-regions-" + n,
        PackageSeed({Models(), TestRegionImageEntry({{0, 120, 200}, {100, 60, 60}, {180, 20, 90}}),
                     pkgwriter::MakeEntry(guids::kVersionMap, pkgwriter::VersionMap({record}))},
                    flat, first + 1));
    sink.Add("package-system-" + n, PackageSeed({Models(), system}, flat, first + 2));
    sink.Add("package-options-" + n,
             PackageSeed({Models(), pkgwriter::MakeEntry(guids::kWholeImage, Image(600, 2)),
                          pkgwriter::MakeEntry(guids::kOptions, pkgwriter::OptionsData(
                                                                    {"update.exe", "-keeplogo"}))},
                         in::kFlashUpdate | flat, first + 3));
  }
}
