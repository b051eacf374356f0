// The EDK2 binary module of the firmware image: a platform takes every GUID
// from ExtractionPeim.dec and the list of PPIs from ExtractionPeim.inf, so
// both must name what the module really installs, reads and writes. A wrong
// digit there makes a platform's PPI invisible to the module without any
// error.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <vector>
#include <sstream>
#include <string>

#include "crypto/trust_policy.h"
#include "entry/module_ppis.h"
#include "extract/extract_image.h"
#include "extract/model_check.h"
#include "support/trace.h"
#include "tests/ovmf/boot_data.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Text(const EFI_GUID& g) {
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string Trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The GUIDs a .dec declares in C form, one a line:
//   gName = { 0x..., 0x..., 0x..., { eight bytes } }
std::map<std::string, std::string> DecGuids(const std::string& dec) {
  std::map<std::string, std::string> guids;
  std::istringstream lines(dec);
  for (std::string line; std::getline(lines, line);) {
    line = Trimmed(line);
    size_t equals = line.find('=');
    if (line.empty() || line[0] != 'g' || equals == std::string::npos) continue;
    std::vector<unsigned long> numbers;
    for (size_t at = line.find("0x", equals); at != std::string::npos;
         at = line.find("0x", at + 2)) {
      numbers.push_back(std::stoul(line.substr(at), nullptr, 16));
    }
    std::string name = Trimmed(line.substr(0, equals));
    EXPECT_EQ(numbers.size(), 11u) << name;
    if (numbers.size() != 11) continue;
    EFI_GUID g{};
    g.Data1 = static_cast<UINT32>(numbers[0]);
    g.Data2 = static_cast<UINT16>(numbers[1]);
    g.Data3 = static_cast<UINT16>(numbers[2]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<UINT8>(numbers[3 + i]);
    guids[name] = Text(g);
  }
  return guids;
}

// The names listed in one section of an .inf, with their usage comment
// ("gName  ## USAGE ...").
std::map<std::string, std::string> InfSection(const std::string& inf, const std::string& section) {
  std::map<std::string, std::string> names;
  std::istringstream lines(inf);
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    line = Trimmed(line);
    if (!line.empty() && line[0] == '[') {
      inside = line == "[" + section + "]";
      continue;
    }
    size_t usage = line.find("##");
    if (!inside || line.empty() || line[0] != 'g' || usage == std::string::npos) continue;
    std::istringstream words(line.substr(usage + 2));
    std::string word;
    words >> word;
    names[Trimmed(line.substr(0, line.find_first_of(" \t")))] = word;
  }
  return names;
}

// The value of a [Defines] key of an .inf.
std::string InfDefine(const std::string& inf, const std::string& key) {
  std::istringstream lines(inf);
  for (std::string line; std::getline(lines, line);) {
    line = Trimmed(line);
    size_t equals = line.find('=');
    if (equals != std::string::npos && Trimmed(line.substr(0, equals)) == key) {
      return Trimmed(line.substr(equals + 1));
    }
  }
  return "";
}

TEST(BinaryModule, DecGuidsAreTheModulesAndTheInfListsEachWithItsUsage) {
  const std::string dir = std::string(SOURCE_DIR) + "/firmware/";
  const std::string dec = ReadFile(dir + "ExtractionPeim.dec");
  const std::string inf = ReadFile(dir + "ExtractionPeim.inf");
  ASSERT_FALSE(dec.empty());
  ASSERT_FALSE(inf.empty());

  const EFI_GUID extraction = EXTRACTION_PPI_GUID;
  const EFI_GUID ecc_reader = ECC_READER_PPI_GUID;
  struct Declared {
    const char* name;
    EFI_GUID guid;
    const char* usage;  // in the .inf
  } declared[] = {
      {"gExtractionPpiGuid", extraction, "PRODUCES"},
      {"gEccReaderPpiGuid", ecc_reader, "PRODUCES"},
      {"gPlatformInfoPpiGuid", gPlatformInfoPpiGuid, "CONSUMES"},
      {"gVerificationPolicyPpiGuid", gVerificationPolicyPpiGuid, "SOMETIMES_CONSUMES"},
      {"gKeyDirectoryPpiGuid", gKeyDirectoryPpiGuid, "SOMETIMES_CONSUMES"},
      {"gEntryKeySetsPpiGuid", gEntryKeySetsPpiGuid, "SOMETIMES_CONSUMES"},
      {"gExtractionTraceBlockGuid", gTraceBlockGuid, "PRODUCES"},
  };
  const std::map<std::string, std::string> guids = DecGuids(dec);
  std::map<std::string, std::string> listed = InfSection(inf, "Ppis");
  for (const auto& [name, usage] : InfSection(inf, "Guids")) listed[name] = usage;
  for (const Declared& d : declared) {
    ASSERT_TRUE(guids.count(d.name)) << d.name << " is not declared in ExtractionPeim.dec";
    EXPECT_EQ(guids.at(d.name), Text(d.guid)) << d.name;
    ASSERT_TRUE(listed.count(d.name)) << d.name << " is not listed in ExtractionPeim.inf";
    EXPECT_EQ(listed.at(d.name), d.usage) << d.name;
    // The GUID in registry form appears in the .inf's comments too.
    EXPECT_NE(inf.find(Text(d.guid)), std::string::npos) << d.name;
  }
  // The dependency expression's PPI comes from MdePkg.
  EXPECT_EQ(listed["gEfiPeiMemoryDiscoveredPpiGuid"], "CONSUMES");

  EXPECT_EQ(InfDefine(inf, "FILE_GUID"), Text(ovmf_boot::kModuleFileGuid));
  EXPECT_EQ(InfDefine(inf, "MODULE_TYPE"), "PEIM");
}

}  // namespace
