// Seeds of the platform-file reader fuzzer: platform files with every
// member, keys from PEM files and from hex with a stored length, key sets,
// policy bytes and status names.
#include <string>

#include "fuzz/common/fuzz_keys.h"
#include "fuzz/common/seeds.h"
#include "fuzz/tools/tool_input.h"

namespace {

pkgwriter::Bytes Parts(const std::string& text, const std::string& file = "") {
  std::string joined = text;
  if (!file.empty()) joined += std::string(tool_input::kFileSeparator) + file;
  return pkgwriter::Bytes(joined.begin(), joined.end());
}

}  // namespace

void WritePkgtoolPlatformSeeds(const SeedSink& sink) {
  sink.Add("key_directory_pem", Parts(R"({
  "system_id": "0A1B",
  "boot_mode": 18,
  "key_directory": [
    {"key_guid": "5F0C1C2E-8A39-4C4B-9D55-3E7A3C2B1A00", "flags": "0x121", "public_key_pem": "f1"},
    {"key_guid": "whole_image", "flags": 529, "key_hex": "C3 01 00 01", "key_length": 4}
  ],
  "output_size": 65536
})",
                                      kFuzzKeys[0].pem));
  sink.Add("key_sets_policy", Parts(R"({
  "system_id": "0x0C2D",
  "verification_policy": 0,
  "verification_policy_status": "EFI_NOT_READY",
  "key_sets": [
    [{"entry_guid": "supported_models", "flags": "0x241", "public_key_pem": "f1"},
     {"entry_guid": "region_image", "flags": "0x201", "key_hex": "0102030405060708"}],
    []
  ]
})",
                                    kFuzzKeys[2].pem));
  sink.Add("empty_directory_waived",
           Parts(R"({"key_directory": [], "verification_policy": 1, "boot_mode": 0})"));
}
