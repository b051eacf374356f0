// The fixture of the tests that run the built pkgtool: a folder of its own
// under the system's temporary directory with signing keys and an image,
// files in and out, a shell-quoted command line, the run of one pkgtool
// command with its standard output and error captured, and the manifests,
// platform files and flash images the command tests share.
#pragma once

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/fv_builder.h"
#include "tests/common/page_code.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace tool_run {

namespace fs = std::filesystem;
namespace pw = pkgwriter;
using Json = nlohmann::json;
using pkgwriter::Bytes;

struct ToolRun {
  int exit = -1;
  std::string out, err;
};

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline Bytes ReadBytes(const fs::path& p) {
  const std::string s = ReadText(p);
  return Bytes(s.begin(), s.end());
}

inline void WriteBytes(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write((const char*)b.data(), (std::streamsize)b.size());
}

// Bytes that look random, the same for the same seed.
inline Bytes Pattern(size_t size, uint32_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245 + 12345;
    b[i] = (uint8_t)(seed >> 16);
  }
  return b;
}

inline std::vector<Json> JsonLines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(Json::parse(line));
  }
  return lines;
}

inline size_t LineCount(const std::string& text) {
  return (size_t)std::count(text.begin(), text.end(), '\n');
}

inline std::string Sha256(const Bytes& b) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(b.data(), b.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < size; ++i) {
    s += hex[digest[i] >> 4];
    s += hex[digest[i] & 15];
  }
  return s;
}

// Runs the built pkgtool with args (env: assignments put before it), its
// output captured in dir/stdout and dir/stderr.
inline ToolRun RunPkgtool(const fs::path& dir, const std::vector<std::string>& args,
                          const std::string& env = "") {
  std::string command = env + " " + Quote(PKGTOOL_PATH);
  for (const auto& a : args) command += " " + Quote(a);
  command += " >" + Quote((dir / "stdout").string()) + " 2>" + Quote((dir / "stderr").string());
  ToolRun run;
  const int status = std::system(command.c_str());
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadText(dir / "stdout");
  run.err = ReadText(dir / "stderr");
  return run;
}

constexpr const char* kKeyA = "11111111-2222-3333-4444-555555555555";
constexpr const char* kKeyB = "66666666-7777-8888-9999-AAAAAAAAAAAA";
// The key GUID of the packages Manifest() makes.
constexpr const char* kKeyGuid = kKeyA;

// ---------------------------------------------------------------- ECC flash images

constexpr uint32_t kFlashBase = 0xE0000000u;
constexpr uint32_t kVolumeSize = 64 * 1024;
constexpr const char* kDescriptorGuid = "0F0E0D0C-0B0A-0908-0706-050403020100";

inline EFI_GUID ToEfi(const pw::Guid& g) {
  EFI_GUID out;
  std::memcpy(&out, g.bytes.data(), 16);
  return out;
}

inline void PutU32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (uint8_t)(v >> (8 * i));
}

// A flash image: one volume holding the descriptor and the code index, then
// `pages` pages of protected data right after the volume.
inline Bytes Flash(uint32_t pages, uint32_t table_flags, const char* index_guid) {
  const Bytes data = Pattern(pages * 4096, 11);
  const uint32_t table_offset = 64;
  Bytes descriptor(table_offset + 20 + 48 * pages, 0);
  PutU32(descriptor, 32, kFlashBase + kVolumeSize);
  PutU32(descriptor, 36, pages * 4096);
  PutU32(descriptor, table_offset + 8, table_flags);
  for (uint32_t p = 0; p < pages; ++p) {
    const auto code = ReferencePageCode(&data[p * 4096]);
    for (int w = 0; w < 12; ++w) PutU32(descriptor, table_offset + 20 + 48 * p + 4 * w, code[w]);
  }
  Bytes index(66 + 44, 0);
  index[16] = 1;
  const pw::Guid entry = pw::Guid::Parse(index_guid);
  std::memcpy(&index[66], entry.bytes.data(), 16);
  PutU32(index, 66 + 32, table_offset);
  fv::VolumeOptions options;
  options.size = kVolumeSize;
  Bytes flash = fv::BuildVolume({{ToEfi(pw::Guid::Parse(kDescriptorGuid)),
                                  EFI_FV_FILETYPE_FREEFORM,
                                  {{EFI_SECTION_RAW, descriptor}}},
                                 {ToEfi(pw::Guid::Parse("41218296-CE80-41FC-BDF3-001CBD0395C7")),
                                  EFI_FV_FILETYPE_FREEFORM,
                                  {{EFI_SECTION_RAW, index}}}},
                                options);
  flash.insert(flash.end(), data.begin(), data.end());
  return flash;
}

// ---------------------------------------------------------------- the fixture

// What the folder holds: keys A and B of key_bits in key_folder (a.pem,
// a.pub.pem, b.pem, b.pub.pem) and image.bin of image_size bytes.
struct Folder {
  int key_bits = 1024;
  size_t image_size = 20000;
  uint32_t image_seed = 7;
  const char* key_folder = "keys/";
};

// Keys of 2048 bits beside the folder, signatures as long as a platform's.
inline constexpr Folder kLongKeys = {2048, 30000, 3, ""};

// A signing key of the given size, made once per process.
inline EVP_PKEY* TestKey(int bits, char name) {
  static std::map<std::pair<int, char>, decltype(pw::GenerateRsaKey(bits))> keys;
  auto& key = keys[{bits, name}];
  if (key == nullptr) key = pw::GenerateRsaKey(bits);
  return key.get();
}

// A temporary folder with two signing keys, an image and helpers to write
// manifests and platform files and to run the binary.
class PkgtoolTest : public ::testing::Test {
 protected:
  explicit PkgtoolTest(Folder folder = {}) : folder_(folder) {}

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pkgtool-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    key_a_ = TestKey(folder_.key_bits, 'a');
    key_b_ = TestKey(folder_.key_bits, 'b');
    const std::string keys = folder_.key_folder;
    if (!keys.empty()) fs::create_directory(dir_ / keys);
    WriteText(keys + "a.pem", pw::KeyPem(key_a_, true));
    WriteText(keys + "a.pub.pem", pw::KeyPem(key_a_, false));
    WriteText(keys + "b.pem", pw::KeyPem(key_b_, true));
    if (!keys.empty()) WriteText(keys + "b.pub.pem", pw::KeyPem(key_b_, false));
    image_ = Pattern(folder_.image_size, folder_.image_seed);
    WriteBytes(dir_ / "image.bin", image_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void WriteText(const std::string& name, const std::string& text) const {
    std::ofstream f(dir_ / name, std::ios::binary);
    f << text;
  }
  void WriteJson(const std::string& name, const Json& json) const { WriteText(name, json.dump(2)); }

  ToolRun Tool(const std::vector<std::string>& args, const std::string& env = "") const {
    ToolRun run = RunPkgtool(dir_, args, env);
    if (!args.empty() && args[0] == "extract" && run.exit == 1) CheckCauses(args, run);
    return run;
  }

  // Every refusal extract reports, in every test, carries the module's cause:
  // a step and a reason, in the JSON and on the text's cause line.
  static void CheckCauses(const std::vector<std::string>& args, const ToolRun& run) {
    const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
    std::istringstream in(run.out);
    bool pending = false;  // a refusal line waits for its cause line
    for (std::string line; std::getline(in, line);) {
      if (json) {
        const Json parsed = Json::parse(line);
        if (parsed["status"] == "EFI_SUCCESS") continue;
        ASSERT_TRUE(parsed.contains("cause")) << line;
        EXPECT_FALSE(parsed["cause"]["step"].get<std::string>().empty()) << line;
        EXPECT_FALSE(parsed["cause"]["reason"].get<std::string>().empty()) << line;
      } else if (line.rfind("cause: ", 0) == 0) {
        EXPECT_TRUE(pending) << line;
        const size_t reason = line.find(": ", 7);
        ASSERT_NE(reason, std::string::npos) << line;
        EXPECT_GT(reason, 7u) << line;
        EXPECT_GT(line.size(), reason + 2) << line;
        pending = false;
      } else {
        EXPECT_FALSE(pending) << "no cause line after a refusal: " << run.out;
        const size_t at = line.find(": EFI_");
        pending = at != std::string::npos && line.compare(at + 2, 11, "EFI_SUCCESS") != 0;
      }
    }
    EXPECT_FALSE(pending) << "no cause line after a refusal: " << run.out;
  }

  // Builds name.json into name (asserting success) and returns the path.
  std::string Build(const std::string& name, const Json& manifest,
                    const std::string& env = "") const {
    WriteJson(name + ".json", manifest);
    const ToolRun run = Tool({"build", Path(name + ".json"), "-o", Path(name)}, env);
    EXPECT_EQ(run.exit, 0) << run.err;
    return Path(name);
  }

  Json InfoJson(const std::string& file, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"info", file, "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolRun run = Tool(args);
    EXPECT_LE(run.exit, 1) << run.err;
    return run.exit <= 1 ? Json::parse(run.out) : Json();
  }

  std::string ExtractStatus(const std::string& package, const std::string& platform) const {
    const ToolRun run = Tool({"extract", "--json", "--platform", platform, package});
    EXPECT_LE(run.exit, 1) << run.err;
    return run.exit <= 1 ? Json::parse(run.out)["status"].get<std::string>() : "";
  }

  // A signed package for system 0A1B: models, image (version 1.2.3.4 in the
  // map), options; entries signed with key A (key GUID kKeyA in version 2).
  Json SignedManifest(int format_version, const std::string& padding = "pkcs1v15") const {
    Json sign = {{"key", "keys/a.pem"}, {"digest", "sha256"}, {"padding", padding}};
    auto entry = [&](Json e) {
      e["sign"] = sign;
      if (format_version == 2) e["signing_key_guid"] = kKeyA;
      return e;
    };
    return {{"format_version", format_version},
            {"entries",
             {entry({{"guid", "supported_models"}, {"data", {{"models", {"0A1B", "0C2D"}}}}}),
              entry({{"guid", "whole_image"},
                     {"version", "0100000000000000"},
                     {"data", {{"file", "image.bin"}}}}),
              entry({{"guid", "version_map"},
                     {"data",
                      {{"version_map",
                        {{{"guid", "whole_image"},
                          {"version", {1, 2, 3, 4}},
                          {"type", "HX"},
                          {"name", "Image"}}}}}}}),
              {{"guid", "options"}, {"data", {{"options", {"update", "-keeplogo"}}}}}}},
            {"update_file", {{"prefix_length", 2048}}}};
  }

  // A version 2 package for system 0A1B: models and image signed as sign
  // says, options unsigned.
  static Json Manifest(const Json& sign, const Json& extra_entries = Json::array()) {
    auto signed_entry = [&](Json e) {
      e["sign"] = sign;
      e["signing_key_guid"] = kKeyGuid;
      return e;
    };
    Json entries = {signed_entry({{"guid", "supported_models"}, {"data", {{"models", {"0A1B"}}}}}),
                    signed_entry({{"guid", "whole_image"},
                                  {"version", "0100000000000000"},
                                  {"data", {{"file", "image.bin"}}}})};
    // Extra entries before the options entry: a system package that is the
    // last entry and does not list the system ends the extraction.
    for (const auto& e : extra_entries) entries.push_back(e);
    entries.push_back({{"guid", "options"}, {"data", {{"options", {"update", "-keeplogo"}}}}});
    return {{"format_version", 2}, {"entries", entries}};
  }

  Json KeyDirectoryPlatform(const std::string& pub, const std::string& flags = "0x121") const {
    return {{"system_id", "0A1B"},
            {"key_directory", {{{"key_guid", kKeyA}, {"flags", flags}, {"public_key_pem", pub}}}}};
  }
  Json Platform(const std::string& pub, const std::string& flags) const {
    return KeyDirectoryPlatform(pub, flags);
  }

  // Key sets: set 0 verifies the image only (key B, so it fails when the
  // package is signed with key A), set 1 names every signed entry with key A.
  Json KeySetsPlatform() const {
    auto record = [](const char* entry, const char* pub) {
      return Json{{"entry_guid", entry}, {"flags", "0x121"}, {"public_key_pem", pub}};
    };
    return {{"system_id", "0A1B"},
            {"key_sets",
             {{record("whole_image", "keys/b.pub.pem")},
              {record("supported_models", "keys/a.pub.pem"),
               record("whole_image", "keys/a.pub.pem"), record("version_map", "keys/a.pub.pem")}}}};
  }

  Folder folder_;
  fs::path dir_;
  Bytes image_;
  EVP_PKEY* key_a_ = nullptr;
  EVP_PKEY* key_b_ = nullptr;
};

}  // namespace tool_run
