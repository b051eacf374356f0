// Input bytes -> pkgtool info: ReadInfoReport on them as an update file (or bare
// container), with a platform whose key directory and key sets hold the test
// key, and as a flat package without one; then the text and the JSON dump of
// each report. The package reader's functions also get the raw bytes.
//
// The tool refuses what it cannot read with a ToolError (exit status 2);
// any other exception, a crash or a sanitizer report is a fault. The reader's results must also
// stay inside the bytes they came from.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/fuzz_keys.h"
#include "fuzz/entry/extraction_input.h"
#include "fuzz/tools/tool_input.h"
#include "tools/pkgtool/package_report.h"
#include "tools/pkgtool/report_output.h"
#include "tools/pkgtool/package_reader.h"

namespace {

namespace fs = std::filesystem;
using pkgtool::Bytes;
namespace guids = pkgwriter::guids;

// ReadInfoReport reads a file: one per process, written anew for each input and
// removed at exit, in memory where the machine allows (tool_input.h). The name is a plain array, so
// it outlives the static destructors that run before the exit handler.
char input_path[64];

void RemoveInput() { unlink(input_path); }

const char* InputPath() {
  if (input_path[0] == 0) {
    std::snprintf(input_path, sizeof input_path, "%s/pkgtool_info_fuzz.%ld",
                  tool_input::ScratchRoot().c_str(), (long)getpid());
    std::atexit(RemoveInput);
  }
  return input_path;
}

void WriteInput(const uint8_t* data, size_t size) {
  std::ofstream out(InputPath(), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), (std::streamsize)size);
  out.close();
  FUZZ_CHECK(out.good());
}

// The test key in a key directory (under the seeds' key GUID) and in one key
// set that names the entries the seeds sign.
const pkgtool::Platform& TestKeyPlatform() {
  static const pkgtool::Platform platform = [] {
    pkgwriter::PKey key = pkgwriter::LoadPrivateKeyPem(kFuzzKeys[0].pem);
    pkgtool::PlatformKey record;
    record.flags = pkgwriter::KeyFlags({});
    record.key = pkgwriter::PublicKeyBytes(key.get());
    record.key_length = (uint32_t)record.key.size();
    pkgtool::Platform p;
    record.guid = kFuzzKeys[0].guid;
    p.key_directory = std::vector<pkgtool::PlatformKey>{record};
    std::vector<pkgtool::PlatformKey> set;
    for (const pkgwriter::Guid& g :
         {guids::kWholeImage, guids::kSupportedModels, guids::kVersionMap, guids::kSystemPackage}) {
      record.guid = g;
      set.push_back(record);
    }
    p.key_sets = std::vector<std::vector<pkgtool::PlatformKey>>{set};
    return p;
  }();
  return platform;
}

void Report(const pkgtool::InfoOptions& options) {
  try {
    const pkgtool::InfoReport report = pkgtool::ReadInfoReport(InputPath(), options);
    const nlohmann::ordered_json json = report.ToJson();
    FUZZ_CHECK(json.contains("ok") && json["ok"] == report.ok);
    FUZZ_CHECK(!report.ToText().empty());
    FUZZ_CHECK(!pkgtool::DumpJson(json, 2).empty());
  } catch (const pkgtool::ToolError&) {
    // The tool's refusal of the file.
  }
}

void ReadDirectly(const Bytes& bytes) {
  if (const auto framing = pkgtool::FindFraming(bytes)) {
    FUZZ_CHECK(framing->header_offset % pkgwriter::kScanStep == 0);
    FUZZ_CHECK(framing->footer_offset ==
               framing->header_offset + pkgwriter::kMarkerBlockSize + framing->payload_length);
    FUZZ_CHECK(framing->footer_offset + pkgwriter::kMarkerBlockSize + framing->suffix_length ==
               bytes.size());
  }
  if (const auto chain = pkgtool::ReadFlatChain(bytes))
    FUZZ_CHECK(chain->package.size() <= bytes.size());
  if (const auto read = pkgtool::ReadContainer(bytes)) {
    const pkgtool::ContainerInfo& info = *read;
    FUZZ_CHECK(!info.entries.empty());
    FUZZ_CHECK(info.footer_offset <= bytes.size());
    for (const pkgtool::EntryInfo& entry : info.entries) {
      for (int i = 0; i < 4; ++i) {
        const pkgtool::PartInfo& part = entry.parts[i];
        FUZZ_CHECK(part.offset <= bytes.size() && part.size <= bytes.size() - part.offset);
        FUZZ_CHECK(entry.bytes[i].size() == part.size);
        FUZZ_CHECK(part.crc == pkgwriter::Crc32(entry.bytes[i]));
      }
    }
  }
  FUZZ_CHECK(pkgtool::ModelListIds(bytes).size() <= bytes.size());
  FUZZ_CHECK(pkgtool::SystemListIds(bytes).size() <= bytes.size() / 5);
  if (const auto options = pkgtool::ReadOptions(bytes))
    FUZZ_CHECK(options->words.size() <= bytes.size() - 2);
  if (const auto map = pkgtool::ReadVersionMap(bytes)) FUZZ_CHECK(map->size() <= bytes.size() / 36);
  if (const auto region = pkgtool::ReadRegionRecord(bytes)) {
    FUZZ_CHECK(region->destination == pkgtool::ReadU32(&bytes[8]) &&
               region->length == pkgtool::ReadU32(&bytes[12]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteInput(data, size);
  static const pkgtool::InfoOptions update = [] {
    pkgtool::InfoOptions o;
    o.platform = TestKeyPlatform();
    return o;
  }();
  static const pkgtool::InfoOptions flat = [] {
    pkgtool::InfoOptions o;
    o.flat = true;
    return o;
  }();
  Report(update);
  Report(flat);

  ReadDirectly(Bytes(data, data + size));
  return 0;
}
