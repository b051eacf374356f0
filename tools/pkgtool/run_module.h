// pkgtool extract and pkgtool ecc check: the module's own code, run in the
// host PEI environment and called through the PPIs it installs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pkgtool {

struct ExtractArgs {
  bool flat = false;
  std::optional<std::string> platform;
  std::optional<std::string> system_id;  // hex text
  std::optional<uint32_t> boot_mode;
  std::optional<uint64_t> output_size;
  std::optional<std::string> output;
  bool json = false;
  std::vector<std::string> inputs;
};

struct EccArgs {
  std::string flash;
  std::string base = "0xE0000000";
  std::string guid;
  bool json = false;
};

// Exit status: 0 when every call returned EFI_SUCCESS, 1 when one returned an
// error status. Usage errors and unreadable files throw ToolError.
int RunExtract(const ExtractArgs& args);
int RunEccCheck(const EccArgs& args);

}  // namespace pkgtool
