// Seeds of the pkgtool build fuzzer: manifests of each output kind with
// every part source (files, text, hex, models, systems, options, version
// maps, regions, nested manifests inline and as a file), signing with a test
// key in each digest and padding, and the framing members.
#include <string>

#include "fuzz/common/fuzz_keys.h"
#include "fuzz/common/seeds.h"
#include "fuzz/tools/tool_input.h"

namespace {

// Joins the manifest and the files it names into one fuzzer input. A manifest refers to a file by
// position: f1 is the part right after the manifest, f2 the next. Adding, dropping or reordering
// parts therefore means changing the names in the JSON too.
pkgwriter::Bytes Parts(std::initializer_list<std::string> parts) {
  std::string joined;
  for (const std::string& p : parts) {
    // Comparing addresses also puts a separator after an empty first part: "" and "x" give the
    // separator and then x, so x remains the second part.
    if (!joined.empty() || &p != parts.begin()) joined += tool_input::kFileSeparator;
    joined += p;
  }
  return pkgwriter::Bytes(joined.begin(), joined.end());
}

std::string Image(size_t size) {
  std::string s(size, 0);
  for (size_t i = 0; i < size; ++i) s[i] = (char)(i * 7 + 1);
  return s;
}

}  // namespace

void WritePkgtoolBuildSeeds(const SeedSink& sink) {
  // Here f1 is the image and f2 the key, which signs two entries with different digests and
  // paddings. Versions appear both as a hex string and as number lists.
  sink.Add("update_file_signed", Parts({R"({
  "output": "update_file",
  "format_version": 2,
  "entries": [
    {"guid": "supported_models", "data": {"models": ["0A1B", "0C2D"]},
     "signing_key_guid": "5F0C1C2E-8A39-4C4B-9D55-3E7A3C2B1A00",
     "sign": {"key": "f2", "digest": "sha256", "padding": "pss", "salt_length": 20}},
    {"guid": "whole_image", "version": "0100000000000000", "data": {"file": "f1"},
     "signing_key_guid": "5F0C1C2E-8A39-4C4B-9D55-3E7A3C2B1A00",
     "sign": {"key": "f2", "digest": "sha1", "padding": "pkcs1v15"}},
    {"guid": "version_map", "data": {"version_map": [
      {"guid": "whole_image", "version": [1, 2, 3, 4], "type": "HX", "name": "image", "header_version": 1},
      {"guid": "region_image", "version": [0, 0, 0, 9], "type": "A2 x", "name": "regions"}]}},
    {"guid": "options", "data": {"options": ["update", "-keeplogo", "-s"]}}
  ],
  "update_file": {"prefix_length": 2048, "prefix_fill": 77, "suffix": {"text": "end\n"}, "compression_level": 1}
})",
                                        Image(3000), kFuzzKeys[0].pem}));
  // The first region covers destinations 0 to 99 although f1 holds 400 bytes. The second starts at
  // 96, inside the first, and gives no length.
  sink.Add("flat_region_image", Parts({R"({
  "output": "flat",
  "entries": [
    {"guid": "supported_models", "data": {"text": "Model=0A1B,END;"}},
    {"guid": "region_image", "data": {"manifest": {"entries": [
      {"guid": "00000001-0000-0000-0000-000000000000", "data": {"file": "f1"},
       "metadata": {"region": {"destination": 0, "length": 100}}},
      {"guid": "00000002-0000-0000-0000-000000000000", "data": {"hex": "01 02 03 04 05 06 07 08"},
       "metadata": {"region": {"destination": 96}}}]}}}
  ],
  "flat": {"piece_size": 700, "padding": 3}
})",
                                       Image(400)}));
  // The nested manifest is itself f1, and the f2 and f3 it names count from the outer manifest,
  // not from its own place: f2 is the image, f3 the key.
  sink.Add("container_system_package", Parts({R"({
  "output": "container",
  "format_version": 1,
  "entries": [
    {"guid": "system_package", "data": {"manifest": "f1"}, "metadata": {"systems": ["0A1B", "0C2D"]},
     "data_signature": {"hex": "00"}, "metadata_signature": {"text": "x"}},
    {"guid": "alternate_version_map", "data": {"version_map": []}}
  ]
})",
                                              R"({"entries": [
    {"guid": "whole_image", "data": {"file": "f2"},
     "sign": {"key": "f3", "digest": "sha512", "padding": "pss"}}],
  "update_file": {"prefix_length": 0}})",
                                              Image(64), kFuzzKeys[5].pem}));
}
