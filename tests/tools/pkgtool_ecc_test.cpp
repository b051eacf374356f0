// pkgtool ecc through its built binary: ecc check runs the module's reader
// on a mapped flash image and refuses what it cannot map; ecc build makes
// the tables, on their own or into a flash image, and the per-page report.
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/tools/tool_run.h"

namespace {

using namespace tool_run;

// Runs ecc check and ecc build on flash images made in the test, with bits or header fields
// altered at known offsets. This fixture covers checking: the status the module returns, and the
// images the tool refuses before running it. The other fixture builds the tables first and feeds
// them back to ecc check, so the writer and the reader are tested against each other. Exit status
// 0 means readable data, 1 a failed check and 2 a refused request, with a one-line message and no
// output left behind.
class PkgtoolEcc : public PkgtoolTest {};

// Signatures as long as a platform's.
class PkgtoolEccBuild : public PkgtoolTest {
 protected:
  PkgtoolEccBuild() : PkgtoolTest(kLongKeys) {}
};

TEST_F(PkgtoolEcc, EccCheckRunsReadProtectedDataOnTheMappedFlash) {
  // The three images differ in one argument each: the second value sets the code table's flags,
  // the GUID is the one entered in the index. The file looked up is chosen separately, with
  // --guid.
  WriteBytes(Path("flash.bin"), Flash(3, 0, kDescriptorGuid));
  WriteBytes(Path("flags.bin"), Flash(3, 1, kDescriptorGuid));
  WriteBytes(Path("other.bin"), Flash(3, 0, "00000000-1111-2222-3333-444444444444"));
  // Bit 5 of byte 8 * 70 + 3 of page 1 flipped: the module corrects it in
  // its working copy and still answers success.
  Bytes flipped = Flash(3, 0, kDescriptorGuid);
  flipped[kVolumeSize + 4096 + 8 * 70 + 3] ^= 0x20;
  WriteBytes(Path("flipped.bin"), flipped);
  // A second flipped bit in page 2: more than the code can correct.
  flipped[kVolumeSize + 2 * 4096 + 100] ^= 0x01;
  // The image still carries the flip in page 1, so the reader meets a correctable page before the
  // one it has to give up on.
  flipped[kVolumeSize + 2 * 4096 + 900] ^= 0x10;
  WriteBytes(Path("damaged.bin"), flipped);
  struct Case {
    const char* name;
    const char* flash;
    const char* guid;
    const char* status;
    // The default is EFI_NOT_FOUND as a 32-bit status: the error bit 31 plus code 14 (0xE).
    // EFI_DEVICE_ERROR is code 7, hence 0x80000007.
    const char* code = "0x8000000E";
  } cases[] = {
      {"protected data checks", "flash.bin", kDescriptorGuid, "EFI_SUCCESS", "0x00000000"},
      {"one bit flipped", "flipped.bin", kDescriptorGuid, "EFI_SUCCESS", "0x00000000"},
      {"two bits flipped in a later page", "damaged.bin", kDescriptorGuid, "EFI_DEVICE_ERROR",
       "0x80000007"},
      {"no descriptor file of that name", "flash.bin", "00000000-1111-2222-3333-444444444444",
       "EFI_NOT_FOUND"},
      {"code table flags set", "flags.bin", kDescriptorGuid, "EFI_NOT_FOUND"},
      {"no index entry for the file", "other.bin", kDescriptorGuid, "EFI_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run =
        Tool({"ecc", "check", "--flash", Path(c.flash), "--guid", c.guid, "--json"});
    // The status is a C string, so it is wrapped in std::string to compare text and not pointers.
    const bool success = std::string(c.status) == "EFI_SUCCESS";
    EXPECT_EQ(run.exit, success ? 0 : 1) << run.err;
    const auto lines = JsonLines(run.out);
    // Exactly one JSON line is expected even when the check fails, because a failed check is still
    // a result and not a usage error.
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0]["status"], c.status);
    EXPECT_EQ(lines[0]["code"], c.code);
  }
}

TEST_F(PkgtoolEcc, EccCheckRefusesWhatItCannotMap) {
  // One 4096-byte page behind the volume makes an image of 69632 bytes. At base 0xFFFF0000 only
  // 65536 bytes remain below 4 GiB, so that case passes the limit by one page.
  WriteBytes(Path("flash.bin"), Flash(1, 0, kDescriptorGuid));
  WriteBytes(Path("plain.bin"), Pattern(8192, 5));
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      // Below the lowest address the kernel maps: refused, but not "taken".
      {{"--flash", Path("flash.bin"), "--base", "0"}, "cannot be mapped at 0x00000000: "},
      {{"--flash", Path("flash.bin"), "--base", "0xE0000010"}, "multiple of 4096"},
      {{"--flash", Path("flash.bin"), "--base", "0xFFFF0000"}, "below 4 GiB"},
      {{"--flash", Path("plain.bin")}, "no firmware volume"},
      {{"--flash", Path("absent.bin")}, "cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"ecc", "check", "--guid", kDescriptorGuid};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = Tool(args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(LineCount(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Cases without --base have two arguments, so the size test must come before the access to
    // element 3. Only base 0 is held to this rule: the address is refused by the kernel, not
    // occupied.
    if (c.args.size() > 2 && c.args[3] == "0") {
      EXPECT_EQ(run.err.find("taken"), std::string::npos) << run.err;
    }
  }
}

TEST_F(PkgtoolEcc, EccCheckSaysTakenForARangeInUse) {
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer keeps its shadow memory at 0x20000000 in a 32-bit
  // process, built the same way as this test: a range that is surely taken.
  WriteBytes(Path("flash.bin"), Flash(1, 0, kDescriptorGuid));
  const ToolRun run = Tool({"ecc", "check", "--flash", Path("flash.bin"), "--guid", kDescriptorGuid,
                            "--base", "0x20000000"});
  EXPECT_EQ(run.exit, 2);
  EXPECT_EQ(LineCount(run.err), 1u) << run.err;
  // 69632 is the 65536 bytes in front of the data plus one page of 4096.
  EXPECT_NE(run.err.find("cannot be mapped at 0x20000000: the range of 69632 bytes is taken"),
            std::string::npos)
      << run.err;
#else
  // Skips visibly instead of passing, since an ordinary build offers no address that is certain to
  // be occupied.
  GTEST_SKIP() << "no address known to be taken without the address sanitizer";
#endif
}

TEST_F(PkgtoolEcc, EccCheckRefusesMalformedVolumes) {
  // Volume header fields that point outside the volume: refused before the
  // module runs.
  struct Case {
    const char* name;
    // Offsets in the firmware volume header: 32 is FvLength, 48 HeaderLength and 52
    // ExtHeaderOffset. The extension header case writes to 80, the size field that follows the
    // 16-byte name of an extension header placed at 64.
    uint32_t at;  // header offset
    // With a volume of 0x8000 bytes, an extension header at 0x7FFC has 4 bytes left for its 20.
    // The size 0xFFFFFFF0 added to offset 64 wraps to 48 in 32 bits, so a plain 32-bit sum would
    // look small enough.
    uint32_t value;
    int width;  // bytes
  } cases[] = {
      {"extension header past the end", 52, 0x8000 - 4, 2},
      {"extension header size past the end", 16 * 4 + 16, 0xFFFFFFF0u,
       4},  // with ExtHeaderOffset 64 below
      {"header longer than the volume", 48, 0xFFFF, 2},
      {"header shorter than its fields", 48, 8, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes flash = Flash(1, 0, kDescriptorGuid);
    // HeaderLength has 16 bits and reaches 65535 at most, which would still fit a 65536-byte
    // volume. Only the shortened length lets that case exceed it.
    PutU32(flash, 32,
           0x8000);  // FvLength: half the space the files take, so a 0xFFFF header passes it
    if (c.width == 2) {
      // Writes the two bytes in little-endian order, as the header stores them: 0x7FFC becomes FC
      // 7F. Going through PutU32 would also overwrite the field that follows.
      flash[c.at] = (uint8_t)c.value;
      flash[c.at + 1] = (uint8_t)(c.value >> 8);
    } else {
      // Points ExtHeaderOffset at 64, so that the size written next is read as part of an
      // extension header.
      flash[52] = 64;
      flash[53] = 0;
      PutU32(flash, c.at, c.value);
    }
    WriteBytes(Path("bad.bin"), flash);
    const ToolRun run =
        Tool({"ecc", "check", "--flash", Path("bad.bin"), "--guid", kDescriptorGuid});
    EXPECT_EQ(run.exit, 2) << run.err;
    EXPECT_EQ(LineCount(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find("bad.bin: the firmware volume at offset 0 is malformed"),
              std::string::npos)
        << run.err;
  }
}

TEST_F(PkgtoolEcc, EccCheckRefusesWhatTheModuleWouldReadOutsideTheImage) {
  // Each malformed field would make the module read outside the mapped
  // image; pkgtool refuses with one line and exit 2 before it runs.
  struct Case {
    const char* name;
    // Counted from the start of the section data and not of the file, so the positions found below
    // serve as the base.
    size_t offset;  // in the descriptor's raw section data (or the index's with index set)
    bool index;
    uint32_t value;
    const char* message;
  } cases[] = {
      {"data address outside", 32, false, 0x10000000u, "is not inside the mapped image"},
      {"data length past the end", 36, false, 0x7FFFF000u, "is not inside the mapped image"},
      {"code table offset outside", 66 + 32, true, 0x40000000u, "leads outside the flash image"},
      {"index count past its section", 16, true, 200, "entries, which need"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes flash = Flash(3, 0, kDescriptorGuid);
    // The sections' data: found by their contents (the descriptor's length
    // field, the index's GUID).
    const pw::Guid descriptor_guid = pw::Guid::Parse(kDescriptorGuid);
    size_t index_at = 0;
    // The loop runs on after a match, so the last occurrence wins. The GUID is also the descriptor
    // file's name and therefore stands in that file's header as well.
    for (size_t i = 0; i + 16 <= flash.size(); ++i) {
      if (std::memcmp(&flash[i], descriptor_guid.bytes.data(), 16) == 0)
        index_at = i - 66;  // the index entry
    }
    ASSERT_GT(index_at, 0u);
    // Zero means not found. The descriptor is recognised by two neighbouring fields, the region's
    // address at 32 and its length at 36, here three pages or 12288 bytes.
    size_t descriptor_at = 0;
    for (size_t i = 0; i + 8 <= flash.size() && descriptor_at == 0; ++i) {
      uint32_t address, length;
      std::memcpy(&address, &flash[i + 32], 4);
      std::memcpy(&length, &flash[i + 36], 4);
      if (i + 40 <= flash.size() && address == kFlashBase + kVolumeSize && length == 3 * 4096)
        descriptor_at = i;
    }
    ASSERT_GT(descriptor_at, 0u);
    const size_t at = (c.index ? index_at : descriptor_at) + c.offset;
    // Offset 16 is the index's entry count. The value 200 fits one byte, so only the low byte is
    // replaced; the other cases overwrite a full 32-bit field.
    if (c.offset == 16) {
      flash[at] = (uint8_t)c.value;
    } else {
      std::memcpy(&flash[at], &c.value, 4);
    }
    WriteBytes(Path("bad.bin"), flash);
    const ToolRun run =
        Tool({"ecc", "check", "--flash", Path("bad.bin"), "--guid", kDescriptorGuid});
    EXPECT_EQ(run.exit, 2) << run.out << run.err;
    EXPECT_EQ(LineCount(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

// ---------------------------------------------------------------- ecc build

TEST_F(PkgtoolEccBuild, EccBuildTablesAndThePerPageReport) {
  // The region is declared at 0xE0010000 and the image is mapped at 0xE0000000, so the region must
  // start exactly 0x10000 bytes into the image.
  constexpr uint32_t kVolumeRoom = 0x10000;
  const Bytes region = Pattern(4 * 4096 + 100, 9);  // four pages and a trailing part
  WriteBytes(Path("region.bin"), region);
  fs::create_directory(Path("ecc"));
  const ToolRun build =
      Tool({"ecc", "build", Path("region.bin"), "--guid", "0F0E0D0C-0B0A-0908-0706-050403020100",
            "--address", "0xE0010000", "-o", Path("ecc")});
  ASSERT_EQ(build.exit, 0) << build.err;
  const Bytes volume = ReadBytes(Path("ecc/ecc.fv"));
  // A larger volume would be cut off by the resize below, and the checks would then run on damaged
  // tables.
  ASSERT_LE(volume.size(), kVolumeRoom);
  // The damage goes into a fresh copy of the region, so the cases do not add up. The gap behind
  // the volume is filled with 0xFF, like erased flash.
  auto flash_with = [&](const std::function<void(Bytes&)>& damage) {
    Bytes flash = volume;
    flash.resize(kVolumeRoom, 0xFF);
    Bytes data = region;
    damage(data);
    flash.insert(flash.end(), data.begin(), data.end());
    WriteBytes(Path("flash.bin"), flash);
  };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    // One status per full page, in order. The trailing 100 bytes make no page and therefore no
    // entry.
    std::vector<std::string> statuses;
    int exit;
  } cases[] = {
      {"clean", [](Bytes&) {}, {"clean", "clean", "clean", "clean"}, 0},
      {"one bit in page 1",
       [](Bytes& d) { d[4096 + 8 * 70 + 3] ^= 0x20; },
       {"clean", "corrected", "clean", "clean"},
       0},
      {"two bits in page 2",
       [](Bytes& d) {
         d[2 * 4096 + 5] ^= 0x01;
         d[2 * 4096 + 300] ^= 0x10;
       },
       {"clean", "clean", "uncorrectable", "clean"},
       1},
      {"same bit of one column in two rows",
       [](Bytes& d) {
         // Bytes 10 and 18 hold the same column of two neighbouring 8-byte rows. Flipping the same
         // bit in both leaves a parity taken down that column unchanged, so the error has to be
         // noticed through the rows.
         d[8 + 2] ^= 0x04;
         d[16 + 2] ^= 0x04;
       },
       {"uncorrectable", "clean", "clean", "clean"},
       1},
      {"one bit in each of pages 0 and 3",
       [](Bytes& d) {
         d[7] ^= 0x80;
         d[3 * 4096 + 1023] ^= 0x01;
       },
       {"corrected", "clean", "clean", "corrected"},
       0},
      {"outside the covered bytes and the trailing part",
       [](Bytes& d) {
         // Byte 2000 lies inside page 0 but outside what its code protects, so inverting it
         // completely still leaves the page clean.
         d[2000] ^= 0xFF;
         d[4 * 4096 + 50] ^= 1;
       },
       {"clean", "clean", "clean", "clean"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flash_with(c.damage);
    const ToolRun run = Tool({"ecc", "check", "--flash", Path("flash.bin"), "--base", "0xE0000000",
                              "--guid", "0F0E0D0C-0B0A-0908-0706-050403020100", "--json"});
    // Folds each failure into 1 for the comparison. The assertion after it then rules out 2 and
    // above, where there would be no report to parse.
    EXPECT_EQ(run.exit == 0 ? 0 : 1, c.exit) << run.err;
    ASSERT_LE(run.exit, 1) << run.err;
    const Json report = Json::parse(run.out)["pages"];
    std::vector<std::string> statuses;
    for (const auto& page : report["pages"]) statuses.push_back(page["status"]);
    EXPECT_EQ(statuses, c.statuses);
    // The trailing part starts after four full pages, 4 * 4096 = 16384, and must be listed as
    // uncovered even when nothing is damaged.
    EXPECT_EQ(report["not_covered"]["trailing"], Json({{"region_offset", 16384}, {"length", 100}}));
  }
  // The flipped byte is 8 * 70 + 3 = 563 of page 1, or 4096 + 563 = 4659 in the region, and the
  // mask 0x20 is bit 5. The JSON and the text below must both give this position.
  flash_with([](Bytes& d) { d[4096 + 8 * 70 + 3] ^= 0x20; });
  const Json page = Json::parse(Tool({"ecc", "check", "--flash", Path("flash.bin"), "--guid",
                                      "0F0E0D0C-0B0A-0908-0706-050403020100", "--json"})
                                    .out)["pages"]["pages"][1];
  EXPECT_EQ(page["byte"], 563);
  EXPECT_EQ(page["region_offset"], 4096 + 563);
  EXPECT_EQ(page["bit"], 5);
  const ToolRun text = Tool({"ecc", "check", "--flash", Path("flash.bin"), "--guid",
                             "0F0E0D0C-0B0A-0908-0706-050403020100"});
  EXPECT_NE(text.out.find("page 1: corrected: byte 563 (region offset 4659), bit 5"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("the trailing 100 bytes from region offset 16384"), std::string::npos)
      << text.out;
  // A damaged bit of the stored code itself: the data is intact.
  Bytes flash = volume;
  flash.resize(kVolumeRoom, 0xFF);
  flash.insert(flash.end(), region.begin(), region.end());
  const Bytes descriptor = ReadBytes(Path("ecc/descriptor.ffs"));
  const auto at =
      std::search(flash.begin(), flash.end(), descriptor.begin(), descriptor.end()) - flash.begin();
  // 48 * 2 steps over the codes of pages 0 and 1, which take 48 bytes each. The flip lands in the
  // stored code while the region stays as it was built.
  flash[(size_t)at + 28 + 64 + 20 + 48 * 2 + 4 * 9] ^= 0x02;  // page 2, a row parity bit
  WriteBytes(Path("flash.bin"), flash);
  const Json code = Json::parse(Tool({"ecc", "check", "--flash", Path("flash.bin"), "--guid",
                                      "0F0E0D0C-0B0A-0908-0706-050403020100", "--json"})
                                    .out)["pages"]["pages"][2];
  // A status of its own, so that damage to the stored code is not mistaken for a corrected data
  // bit.
  EXPECT_EQ(code["status"], "code");
}

// A flash image of volumes at offset 0 and the region at 64 KiB, built into
// with --into; ecc check then finds the tables and reads the region back.
TEST_F(PkgtoolEccBuild, EccBuildIntoAFlashImage) {
  constexpr const char* kGuid = "0F0E0D0C-0B0A-0908-0706-050403020100";
  const Bytes region = Pattern(3 * 4096, 5);
  WriteBytes(Path("region.bin"), region);
  const fv::File other{{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}},
                       EFI_FV_FILETYPE_FREEFORM,
                       {{EFI_SECTION_RAW, Bytes(333, 0x5A)}}};
  // Sized to fill a 4096-byte volume exactly: 72 bytes of volume header, 24 of file header, 4 of
  // section header and 3996 of data.
  const fv::File filler{{0x87654321, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}},
                        EFI_FV_FILETYPE_FREEFORM,
                        {{EFI_SECTION_RAW, Bytes(4096 - 72 - 24 - 4, 0x11)}}};
  // Pads the volumes with 0xFF up to 64 KiB, which keeps the region at 0x10000 however many
  // volumes come before it.
  auto flash_of = [&](const std::vector<Bytes>& volumes) {
    Bytes flash;
    for (const Bytes& v : volumes) flash.insert(flash.end(), v.begin(), v.end());
    flash.resize(0x10000, 0xFF);
    flash.insert(flash.end(), region.begin(), region.end());
    return flash;
  };
  // Input and output are different files, so an error case can check that no output appeared. The
  // volume arguments go last and may be empty.
  auto build_into = [&](const Bytes& flash, const std::vector<std::string>& volume,
                        const std::string& out) {
    WriteBytes(Path("in.img"), flash);
    std::vector<std::string> args = {"ecc",          "build",     Path("region.bin"), "--guid",
                                     kGuid,          "--address", "0xE0010000",       "--into",
                                     Path("in.img"), "-o",        Path(out)};
    args.insert(args.end(), volume.begin(), volume.end());
    return Tool(args);
  };
  const Bytes one = fv::BuildVolume({other}, {.size = 0x10000});
  // With erase polarity off, free space reads 0x00. The builder must take that as erased instead
  // of insisting on 0xFF.
  const Bytes zero_polarity = fv::BuildVolume({other}, {.size = 0x10000, .erase_polarity = false});
  const Bytes small = fv::BuildVolume({other}, {.size = 0x1000});
  const Bytes full = fv::BuildVolume({filler}, {.size = 0x1000});  // not a byte free
  // Together with a 0x1000-byte volume in front of it this fills the 64 KiB exactly, so it starts
  // at image offset 0x1000.
  const Bytes rest = fv::BuildVolume({}, {.size = 0xF000});
  struct Case {
    const char* name;
    Bytes flash;
    std::vector<std::string> volume;
    size_t volume_offset;  // of the volume the files go into
  } cases[] = {
      {"a volume of the host builder with a file", flash_of({one}), {}, 0},
      {"erased flash reads 0x00", flash_of({zero_polarity}), {}, 0},
      {"the first volume is full: the second", flash_of({full, rest}), {}, 0x1000},
      {"the second volume asked for", flash_of({small, rest}), {"--volume", "1"}, 0x1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun build = build_into(c.flash, c.volume, "out.img");
    ASSERT_EQ(build.exit, 0) << build.err;
    EXPECT_NE(build.out.find("(image offset " + std::to_string(c.volume_offset) + ")"),
              std::string::npos)
        << build.out;
    Bytes out = ReadBytes(Path("out.img"));
    ASSERT_EQ(out.size(), c.flash.size());
    // Only the chosen volume's free space changed.
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] != c.flash[i]) {
        // The lower bound keeps the chosen volume's 72-byte header, and whatever comes before it,
        // unchanged. The upper bound does the same for the region.
        ASSERT_GE(i, c.volume_offset + 72) << i;
        ASSERT_LT(i, 0x10000u) << i;
      }
    }
    // The second pass flips bit 3 of byte 74 in page 1 of the same image. It shows that the new
    // tables match the data and can also correct it.
    for (const bool flip : {false, true}) {
      if (flip) out[0x10000 + 4096 + 8 * 9 + 2] ^= 0x08;
      WriteBytes(Path("check.img"), out);
      const ToolRun run =
          Tool({"ecc", "check", "--flash", Path("check.img"), "--guid", kGuid, "--json"});
      ASSERT_EQ(run.exit, 0) << run.err << run.out;
      const Json report = Json::parse(run.out);
      EXPECT_EQ(report["status"], "EFI_SUCCESS") << run.out;
      EXPECT_EQ(report["pages"]["pages"][1]["status"], flip ? "corrected" : "clean") << run.out;
      if (flip) {
        EXPECT_EQ(report["pages"]["pages"][1]["byte"], 8 * 9 + 2);
      }
    }
  }

  Bytes bad_checksum = flash_of({one});
  bad_checksum[44] ^= 1;  // an attribute bit: the header checksum no longer holds
  Bytes dirty = flash_of({one});
  // This byte lies far behind the file, but the message names the start of the free space. The
  // file ends at 72 + 24 + 4 + 333 = 433, and the next 8-byte boundary is 440.
  dirty[0x8000] = 0x00;
  Bytes long_file = flash_of({one});
  // The file size is a 24-bit little-endian field at offset 20 of the file header, so byte 22 is
  // its top byte. 0x7F there makes the file larger than 8 million bytes in a 65536-byte volume.
  long_file[72 + 22] = 0x7F;  // the first file's size passes the volume's end
  Bytes named = flash_of({one});
  // The same GUID as kGuid in its stored form: the first three groups are little-endian, so
  // 0F0E0D0C becomes 0C 0D 0E 0F, while the remaining bytes keep their written order.
  std::memcpy(&named[72], "\x0C\x0D\x0E\x0F\x0A\x0B\x08\x09\x07\x06\x05\x04\x03\x02\x01\x00", 16);
  // The volume ecc build makes holds a code index already: a second one
  // would be hidden behind it.
  fs::create_directory(Path("own"));
  // Uses another descriptor GUID than kGuid, so the later clash can only come from the code index
  // and not from the descriptor's name.
  ASSERT_EQ(
      Tool({"ecc", "build", Path("region.bin"), "--guid", "11111111-0000-0000-0000-000000000000",
            "--address", "0xE0010000", "-o", Path("own")})
          .exit,
      0);
  const Bytes own = flash_of({ReadBytes(Path("own/ecc.fv"))});
  struct Error {
    const char* name;
    Bytes flash;
    std::vector<std::string> volume;
    const char* message;
  } errors[] = {
      {"no room in the volume asked for",
       flash_of({full, rest}),
       {"--volume", "0"},
       "volume 0 has no room"},
      {"no room anywhere", flash_of({full}), {}, "no firmware volume has room"},
      {"no such volume", flash_of({one}), {"--volume", "1"}, "has 1 firmware volumes, no volume 1"},
      {"no volume at all", Bytes(0x10000, 0xFF), {}, "holds no firmware volume"},
      {"wrong header checksum",
       bad_checksum,
       {},
       "at offset 0 is malformed: the header checksum is wrong"},
      {"free space not erased",
       dirty,
       {},
       "is malformed: the free space from volume offset 440 is not erased"},
      {"a file past the end",
       long_file,
       {},
       "is malformed: the file at volume offset 72 passes the end"},
      {"a file of the descriptor's name",
       named,
       {},
       "already holds a free-form file 0F0E0D0C-0B0A-0908-0706-050403020100"},
      {"ecc build's own volume: a code index there",
       own,
       {},
       "already holds a free-form file 41218296-CE80-41FC-BDF3-001CBD0395C7"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.name);
    const ToolRun run = build_into(e.flash, e.volume, "bad.img");
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find(e.message), std::string::npos) << run.err;
    // Exactly one newline: the refusal is a single line, with no second message following from the
    // first.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(fs::exists(Path("bad.img")));
  }
}

TEST_F(PkgtoolEccBuild, TheThreeFilesAreWrittenAllOrNone) {
  // A write that fails on the largest file (ecc.fv, past the file size
  // limit) leaves the three files of the folder as they were.
  WriteBytes(Path("region.bin"), Pattern(2 * 4096, 5));
  fs::create_directory(Path("ecc"));
  // The known content shows afterwards whether any of the three files was replaced.
  for (const char* name : {"descriptor.ffs", "code-index.ffs", "ecc.fv"})
    WriteText(std::string("ecc/") + name, "old");
  // The limit is set in the child shell, so the tool inherits it while the test process can still
  // write its own files.
  const std::string command = "ulimit -f 1; " + Quote(PKGTOOL_PATH) + " ecc build " +
                              Quote(Path("region.bin")) + " --guid " + kDescriptorGuid +
                              " --address 0xE0010000 -o " + Quote(Path("ecc")) + " 2>" +
                              Quote(Path("err"));
  const int status = std::system(("sh -c " + Quote(command)).c_str());
  // Passing the limit raises SIGXFSZ, which by default kills the process. An exit status of 2
  // shows that the tool got the failure as a write error and ended on its own.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2)
      << status << " " << ReadText(Path("err"));
  EXPECT_NE(ReadText(Path("err")).find("ecc.fv: write error"), std::string::npos)
      << ReadText(Path("err"));
  for (const auto& item : fs::directory_iterator(Path("ecc"))) {
    EXPECT_EQ(ReadText(item.path()), "old") << item.path();  // no new file, no temporary left
  }
  // The loop above checks only the files it finds, so the count is needed to notice one that was
  // deleted.
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("ecc")), fs::directory_iterator()), 3);
}

}  // namespace
