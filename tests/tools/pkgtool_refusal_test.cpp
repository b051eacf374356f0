// One table of (package, platform) -> (status, step, reason): the module run
// in-process (its refusal record) and pkgtool extract --json say the same,
// and info --platform fails exactly when extract refuses, with the same
// cause.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pi/pei_services.h"
#include "tests/tools/tool_run.h"
#include "tools/pkgtool/module_host.h"
#include "tools/pkgtool/status_names.h"

using namespace tool_run;
namespace g = pkgwriter::guids;

namespace {

constexpr uint16_t kSystem = 0x0A1B;

class PkgtoolRefusal : public PkgtoolTest {};

pw::Container Plain(size_t image_size = 4096) {
  pw::Container c;
  c.entries.push_back(pw::MakeEntry(g::kSupportedModels, pw::ModelList({kSystem})));
  c.entries.push_back(pw::MakeEntry(g::kWholeImage, Bytes(image_size, 0x5A)));
  return c;
}

Bytes Framed(const pw::Container& c) { return pw::WriteUpdateFile({}, pw::WriteContainer(c)); }

Bytes With(const std::function<void(pw::Container&)>& change) {
  pw::Container c = Plain();
  change(c);
  return Framed(c);
}

// A region image of one region of 512 data bytes whose record places
// length bytes at destination.
Bytes OneRegion(uint32_t destination, uint32_t length) {
  pw::Container regions;
  pw::Entry region =
      pw::MakeEntry(pw::Guid::Parse("11111111-2222-3333-4444-555555555555"), Bytes(512, 1));
  region.metadata.bytes = pw::RegionRecord(destination, length);
  regions.entries.push_back(region);
  pw::Container c = Plain();
  c.entries[1] = pw::MakeEntry(g::kRegionImage, pw::WriteContainer(regions));
  return Framed(c);
}

// A system package listing another system, as the package's last entry.
Bytes UnlistedLastSystemPackage() {
  pw::Container c = Plain();
  pw::Entry system = pw::MakeEntry(g::kSystemPackage, Framed(Plain()));
  system.metadata.bytes = pw::SystemList({0x0C2D});
  c.entries.push_back(system);
  return Framed(c);
}

TEST_F(PkgtoolRefusal, ExtractPrintsTheModulesStepAndReasonAndInfoAgrees) {
  const Json waived = {{"system_id", "0A1B"}, {"verification_policy", 1}};
  Json flash = waived;
  flash["boot_mode"] = BOOT_ON_FLASH_UPDATE;
  Json small = waived;
  small["output_size"] = 1024;
  Json other = waived;
  other["system_id"] = "0C2D";
  struct Case {
    const char* name;
    Bytes package;
    Json platform;
    const char* status;
    const char* step;  // the module's, "" on success
    const char* reason;
    const char* detail;  // what pkgtool's description of the step says, in part
  };
  Bytes corrupt = Framed(Plain());
  corrupt[16 + 2] ^= 0xFF;
  const Case cases[] = {
      {"extracts", Framed(Plain()), waived, "EFI_SUCCESS", "", "", ""},
      {"empty input", Bytes{}, waived, "EFI_NOT_FOUND", "locate", "empty input",
       "the input is empty"},
      {"bare container", pw::WriteContainer(Plain()), waived, "EFI_NOT_FOUND", "locate",
       "no marker pair", ""},
      {"corrupt zlib stream", corrupt, waived, "EFI_LOAD_ERROR", "inflate", "", ""},
      {"wrong CRC", With([](pw::Container& c) { c.entries[1].data.crc = 1; }), waived,
       "EFI_LOAD_ERROR", "container", "part crc", "entry 1 (whole_image): the data part at offset"},
      {"no system identifier",
       Framed(Plain()),
       {{"verification_policy", 1}},
       "EFI_NOT_FOUND",
       "platform",
       "",
       "gives no system identifier"},
      {"last system package unlisted", UnlistedLastSystemPackage(), waived, "EFI_NOT_FOUND",
       "system package", "last system package unlisted", "list (0C2D) does not name system 0A1B"},
      {"system not listed", Framed(Plain()), other, "EFI_SECURITY_VIOLATION", "model list",
       "system not listed", "lists 0A1B; the platform is system 0C2D"},
      {"no keys",
       Framed(Plain()),
       {{"system_id", "0A1B"}},
       "EFI_SECURITY_VIOLATION",
       "trust",
       "no keys",
       "neither a key directory nor key sets"},
      {"ForceUseSpi in boot mode 18", With([](pw::Container& c) {
         c.entries.push_back(pw::MakeEntry(g::kOptions, pw::OptionsData({"p", "-ForceUseSpi"})));
       }),
       flash, "EFI_ABORTED", "options", "force use spi", "the options entry sets ForceUseSpi"},
      {"no image", With([](pw::Container& c) { c.entries.pop_back(); }), waived, "EFI_NO_MEDIA",
       "image", "no image entry", "has neither a region_image nor a whole_image entry"},
      {"region longer than its data", OneRegion(0, 1024), waived, "EFI_NO_MEDIA", "regions",
       "region longer than data",
       "its record places 1024 bytes at offset 0; its data is 512 bytes"},
      {"region beyond the image", OneRegion(1024, 512), waived, "EFI_NO_MEDIA", "regions",
       "region beyond image",
       "its record places 512 bytes at offset 1024; its data is 512 bytes; the regions add up "
       "to 512 bytes"},
      {"image larger than the output", Framed(Plain()), small, "EFI_NO_MEDIA", "output size",
       "image larger than output", "the image needs 4096 bytes; the output buffer holds 1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Path("p.upd"), c.package);
    WriteJson("platform.json", c.platform);
    // The module in-process, under the platform as the file gives it.
    const pkgtool::Platform platform = pkgtool::LoadPlatform(Path("platform.json"));
    const pkgtool::ModuleRun run = pkgtool::RunExtraction(
        c.package, false, platform, pkgtool::OutputSizeOf(platform, std::nullopt));
    EXPECT_EQ(pkgtool::StatusName(run.status), c.status);
    ASSERT_EQ(run.refusal.has_value(), std::string(c.step) != "");
    if (run.refusal) {
      EXPECT_STREQ(RefusalStepName(run.refusal->step), c.step);
      if (*c.reason != 0) {
        EXPECT_STREQ(RefusalReasonName(run.refusal->reason), c.reason);
      }
    }
    // extract --json: the same status, step and reason.
    const ToolRun extract =
        Tool({"extract", "--json", "--platform", Path("platform.json"), Path("p.upd")});
    const auto lines = JsonLines(extract.out);
    ASSERT_EQ(lines.size(), 1u) << extract.out << extract.err;
    EXPECT_EQ(lines[0]["status"], c.status);
    if (run.refusal) {
      EXPECT_EQ(lines[0]["cause"]["step"], RefusalStepName(run.refusal->step)) << extract.out;
      EXPECT_EQ(lines[0]["cause"]["reason"], RefusalReasonName(run.refusal->reason)) << extract.out;
      if (*c.detail != 0) {
        EXPECT_NE(lines[0]["cause"].value("detail", "").find(c.detail), std::string::npos)
            << extract.out;
      }
    } else {
      EXPECT_FALSE(lines[0].contains("cause"));
    }
    // info --platform fails exactly when extract refuses (exit 2 where it
    // cannot read the package at all: no framing, a broken zlib stream).
    const ToolRun info = Tool({"info", "--platform", Path("platform.json"), Path("p.upd")});
    if (info.exit != 2) {
      EXPECT_EQ(info.exit, extract.exit) << info.out << info.err;
      if (run.refusal) {
        EXPECT_NE(info.out.find(std::string("cause: ") + c.step), std::string::npos) << info.out;
        // info --json carries the cause extract gives, detail and all.
        const ToolRun info_json =
            Tool({"info", "--json", "--platform", Path("platform.json"), Path("p.upd")});
        EXPECT_EQ(Json::parse(info_json.out)["module"]["cause"], lines[0]["cause"])
            << info_json.out;
      }
    } else {
      EXPECT_TRUE(c.package.empty() || std::string(c.step) == "inflate") << info.err;
    }
  }
}

// The trust step's description names the key an entry is signed for and
// whether the directory holds it, and says what is wrong with a signature
// that does not verify: here, that it verifies under the other encoding.
TEST_F(PkgtoolRefusal, TrustDetailNamesTheKeyAndWhatIsWrongWithTheSignature) {
  const std::string pkcs1 = Build("pkcs1.upd", SignedManifest(2));
  const std::string pss = Build("pss.upd", SignedManifest(2, "pss"));
  Json other_key = KeyDirectoryPlatform("keys/a.pub.pem");
  other_key["key_directory"][0]["key_guid"] = kKeyB;
  WriteJson("other-key.json", other_key);
  WriteJson("pkcs1-flags.json", KeyDirectoryPlatform("keys/a.pub.pem", "0x121"));
  struct Case {
    const char* name;
    std::string package, platform;
    const char* reason;
    const char* detail;
  };
  const Case cases[] = {
      {"key not in the directory", pkcs1, "other-key.json", "key not in directory",
       "is signed for key 11111111-2222-3333-4444-555555555555, which the key directory does "
       "not hold"},
      {"PSS signatures under PKCS#1 flags", pss, "pkcs1-flags.json", "signature mismatch",
       "it verifies as PSS, the key's flags name PKCS#1 v1.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun extract = Tool({"extract", "--json", "--platform", Path(c.platform), c.package});
    const auto lines = JsonLines(extract.out);
    ASSERT_EQ(lines.size(), 1u) << extract.out << extract.err;
    const Json& cause = lines[0]["cause"];
    EXPECT_EQ(cause["step"], "trust") << extract.out;
    EXPECT_EQ(cause["reason"], c.reason) << extract.out;
    EXPECT_NE(cause.value("detail", "").find(c.detail), std::string::npos) << extract.out;
  }
}

}  // namespace
