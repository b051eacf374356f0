// pkgtool key export: the bytes a platform embeds for one public key, as a
// key directory key descriptor with its key material or as one key-set
// record, written raw, as C source or as an FFS file for a PEI volume.
#pragma once

#include <optional>
#include <string>

#include "tools/pkgtool/common.h"

namespace pkgtool {

struct KeyExportArgs {
  std::string pem;                  // RSA public (or private) key
  std::string flags;                // KeyFlags word
  std::optional<std::string> guid;  // key GUID (key directory)
  std::string as;                   // key-directory | key-set-record
  std::optional<std::string> entry; // entry GUID (key-set record)
  std::string format = "raw";       // raw | c | ffs
  std::optional<std::string> name;  // FFS file name (default: the key or entry GUID)
  std::string symbol = "mPlatformKey";  // C: name of the record
  std::string output;
};

// Size of the key directory key descriptor: key material pointer, key
// length, flags and key GUID. In the raw and FFS forms the pointer field
// holds the offset of the key material from the start of the record (28).
inline constexpr uint32_t kKeyDescriptorSize = 28;
// Size of one key-set record: entry GUID, 1024 bytes of key room, key
// length and flags.
inline constexpr uint32_t kKeySetRecordSize = 1048;

int RunKeyExport(const KeyExportArgs& args);

}  // namespace pkgtool
