// pkgtool's package library in-process: the view that opens every input,
// its errors as values, the checks that build and info share, and info
// under a platform against the module run on the same input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "pi/pei_services.h"
#include "tools/pkgtool/module_host.h"
#include "tools/pkgtool/package_checks.h"
#include "tools/pkgtool/package_report.h"
#include "tools/pkgtool/package_view.h"
#include "tools/pkgtool/status_names.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace pw = pkgwriter;
namespace g = pkgwriter::guids;
namespace fs = std::filesystem;
using pkgtool::Bytes;

namespace {

constexpr uint16_t kSystem = 0x0A1B;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A package that extracts for kSystem: model list and a whole image.
pw::Container Plain(size_t image_size = 4096) {
  // The order matters to the tests below: they replace or corrupt entries by index, with the model
  // list at 0 and the image at 1.
  pw::Container c;
  c.entries.push_back(pw::MakeEntry(g::kSupportedModels, pw::ModelList({kSystem})));
  c.entries.push_back(pw::MakeEntry(g::kWholeImage, Bytes(image_size, 0x5A)));
  return c;
}

Bytes Flat(const Bytes& package) {
  // Pieces of 100 bytes spread a container of more than 4096 bytes over dozens of records, so
  // opening it has to join a real chain.
  pw::FlatPackageOptions options;
  options.piece_size = 100;
  return pw::WriteFlatPackage(package, options);
}

Bytes Framed(const Bytes& package, Bytes suffix = {}) {
  pw::UpdateFileOptions options;
  options.suffix = std::move(suffix);
  return pw::WriteUpdateFile(options, package);
}

// A platform without keys that still accepts the unsigned packages made here, because of
// verification_policy 1. With the policy left at its default, the same package ends in
// EFI_SECURITY_VIOLATION (the "no keys" row below).
pkgtool::Platform Waived(uint16_t system = kSystem) {
  pkgtool::Platform p;
  p.system_id = system;
  p.verification_policy = 1;
  return p;
}

TEST(PackageView, OpensEveryFramingToTheSameContainer) {
  const Bytes container = pw::WriteContainer(Plain());
  struct Case {
    const char* name;
    Bytes input;
    pkgtool::InputForm form;
    pkgtool::FramingKind kind;
  };
  // The bare container goes in under kUpdateFile and is still opened. The last two rows leave the
  // form open with kAny, so the framing has to be recognised from the bytes alone.
  const Case cases[] = {
      {"update file", Framed(container), pkgtool::InputForm::kUpdateFile,
       pkgtool::FramingKind::kUpdateFile},
      {"bare container", container, pkgtool::InputForm::kUpdateFile,
       pkgtool::FramingKind::kContainer},
      {"flat package", Flat(container), pkgtool::InputForm::kFlat, pkgtool::FramingKind::kFlat},
      {"flat package told by its bytes", Flat(container), pkgtool::InputForm::kAny,
       pkgtool::FramingKind::kFlat},
      {"update file told by its bytes", Framed(container), pkgtool::InputForm::kAny,
       pkgtool::FramingKind::kUpdateFile},
  };
  for (const Case& c : cases) {
    // A new budget for each row, so that what one input inflates does not count against the next.
    pkgtool::InflateBudget budget;
    const auto view = pkgtool::OpenPackage(c.input, c.form, budget);
    ASSERT_TRUE(view.ok()) << c.name << ": " << view.error().message;
    EXPECT_EQ(view->framing.kind, c.kind) << c.name;
    // Once the framing is off, the package bytes are the same whichever way they were wrapped.
    EXPECT_EQ(view->bytes, container) << c.name;
    EXPECT_EQ(view->container.entries.size(), 2u) << c.name;
  }
}

TEST(PackageView, RefusalsAreValuesNamingStepPlaceAndHint) {
  const Bytes container = pw::WriteContainer(Plain());
  Bytes corrupt = Framed(container);
  // The stream starts at byte 16 and its zlib header takes two bytes. Damage behind that header
  // leaves the input recognisable as an update file, so the refusal comes from the inflate step
  // and not from the locate step.
  corrupt[16 + 2] ^= 0xFF;  // inside the zlib stream, after its header
  // The text "Model=0A1B,END;" has 15 characters, so entry 1 starts at 16 + 72 + 15 = 103. The cut
  // below keeps 113 bytes, which leaves ten bytes of entry 1.
  const size_t second = 16 + 72 + pw::ModelList({kSystem}).size();  // where entry 1 starts
  Bytes cut = container;
  cut.resize(second + 10);  // its header passes the end
  struct Case {
    const char* name;
    Bytes input;
    pkgtool::InputForm form;
    pkgtool::ReadStep step;
    std::string text;  // part of the message
  };
  const Case cases[] = {
      {"nothing framed", Text("no package here"), pkgtool::InputForm::kUpdateFile,
       pkgtool::ReadStep::kLocate, "a flat package needs --flat"},
      {"flat package without --flat", pw::WriteFlatPackage(container),
       pkgtool::InputForm::kUpdateFile, pkgtool::ReadStep::kLocate,
       "the input is a flat package: use --flat"},
      {"update file with --flat", Framed(container), pkgtool::InputForm::kFlat,
       pkgtool::ReadStep::kLocate, "the input is an update file: leave out --flat"},
      {"bare container where the module wants a framing", container, pkgtool::InputForm::kFramed,
       pkgtool::ReadStep::kLocate, "marker block pair"},
      {"corrupt zlib stream", corrupt, pkgtool::InputForm::kUpdateFile, pkgtool::ReadStep::kInflate,
       "zlib"},
      {"entry past the end", cut, pkgtool::InputForm::kUpdateFile, pkgtool::ReadStep::kContainer,
       "entry 1 at offset"},
  };
  for (const Case& c : cases) {
    pkgtool::InflateBudget budget;
    const auto view = pkgtool::OpenPackage(c.input, c.form, budget);
    ASSERT_FALSE(view.ok()) << c.name;
    EXPECT_EQ(view.error().step, c.step) << c.name << ": " << view.error().message;
    // The rows give just a fragment of the message, so the wording around it may change without
    // breaking the test.
    EXPECT_NE(view.error().message.find(c.text), std::string::npos)
        << c.name << ": " << view.error().message;
  }
  // The cut container is opened once more to check the entry number and the offset as fields of
  // the error, apart from the message text.
  pkgtool::InflateBudget budget;
  const auto view = pkgtool::OpenPackage(cut, pkgtool::InputForm::kUpdateFile, budget);
  EXPECT_EQ(view.error().entry, 1u);
  EXPECT_EQ(view.error().offset, second);
}

TEST(PackageView, BareContainerHintMatchesForEveryCommand) {
  const Bytes container = pw::WriteContainer(Plain());
  EXPECT_NE(pkgtool::LocateHint(container, false).find("bare container"), std::string::npos);
  // An input that can be located gets no hint, which is an empty string.
  EXPECT_EQ(pkgtool::LocateHint(Framed(container), false), "");
}

// A system package whose nested update file inflates past the budget: one
// bound for every level, and the message gives the budget, not a remainder.
TEST(PackageView, NestedBombStopsAtTheBudget) {
  // The image entry is swapped for one of zeros, 4096 bytes longer than the budget. Zeros compress
  // so well that the input stays below 2 MiB, and the excess shows up when the inner stream is
  // inflated.
  pw::Container inner = Plain(0);
  inner.entries[1] = pw::MakeEntry(g::kWholeImage, Bytes(pkgtool::kInflateBudget + 4096, 0));
  pw::Container outer = Plain();
  // The data of this entry is a whole update file with its own compressed stream. Opening the
  // outer package inflates the small compressed form, so that step still fits the budget.
  pw::Entry system = pw::MakeEntry(g::kSystemPackage, Framed(pw::WriteContainer(inner)));
  system.metadata.bytes = pw::SystemList({kSystem});
  // Put in front, the system package becomes entry 0, the index that OpenNested gets and that the
  // error must carry.
  outer.entries.insert(outer.entries.begin(), system);
  const Bytes input = Framed(pw::WriteContainer(outer));
  ASSERT_LT(input.size(), 2u << 20);

  pkgtool::InflateBudget budget;
  const auto view = pkgtool::OpenPackage(input, pkgtool::InputForm::kUpdateFile, budget);
  ASSERT_TRUE(view.ok());
  // The same budget object goes on to the nested package, so both levels draw on one bound.
  const auto nested = pkgtool::OpenNested(*view, 0, budget);
  // The result has two layers: an empty optional means the entry holds no package, while a value
  // that is not ok means it holds one that could not be opened.
  ASSERT_TRUE(nested.has_value());
  ASSERT_FALSE(nested->ok());
  EXPECT_EQ(nested->error().step, pkgtool::ReadStep::kBudget);
  EXPECT_EQ(nested->error().entry, 0u);
  EXPECT_NE(nested->error().message.find(std::to_string(pkgtool::kInflateBudget)),
            std::string::npos)
      << nested->error().message;
  // Another input has a budget of its own.
  pkgtool::InflateBudget other;
  EXPECT_TRUE(pkgtool::OpenPackage(input, pkgtool::InputForm::kUpdateFile, other).ok());
  // No entry but a system package or a region image holds a package.
  EXPECT_FALSE(pkgtool::OpenNested(*view, 1, budget).has_value());
}

TEST(PackageView, FramingCarriesPrefixAndSuffixDigests) {
  const Bytes container = pw::WriteContainer(Plain());
  pkgtool::InflateBudget budget;
  const auto alone =
      pkgtool::OpenPackage(Framed(container), pkgtool::InputForm::kUpdateFile, budget);
  // The suffix is itself a complete update file. The first one must still be the one opened, with
  // the second reported as its suffix.
  const auto appended = pkgtool::OpenPackage(Framed(container, Framed(container)),
                                             pkgtool::InputForm::kUpdateFile, budget);
  ASSERT_TRUE(alone.ok() && appended.ok());
  EXPECT_EQ(alone->framing.update.suffix_length, 0u);
  EXPECT_GT(appended->framing.update.suffix_length, 0u);
  // Only the suffix differs between the two inputs, so the suffix digests must differ and the
  // prefix digests must agree.
  EXPECT_NE(alone->framing.suffix_sha256, appended->framing.suffix_sha256);
  EXPECT_EQ(alone->framing.prefix_sha256, appended->framing.prefix_sha256);
}

TEST(PackageReader, ListedTextNamesTheFirstFewThenCounts) {
  EXPECT_EQ(pkgtool::ListedText({"a", "b"}, "; "), "a; b");
  // Ten thousand messages would fill the screen. The text names the first kMaxListed and gives the
  // rest as a number, which keeps it below 300 characters.
  const std::vector<std::string> many(10000, "entry x: signature does not verify");
  const std::string text = pkgtool::ListedText(many, "; ");
  EXPECT_LT(text.size(), 300u);
  EXPECT_NE(text.find("and " + std::to_string(10000 - pkgtool::kMaxListed) + " more"),
            std::string::npos);
}

TEST(PackageReader, ExclusiveOptionsNameWhatIsGivenTooOften) {
  struct Case {
    std::vector<std::string> words;
    const char* refusal;
  };
  // Names match without regard to case, and '-' and '/' both introduce an option, so the mixed
  // spellings in a row count as the same flag.
  const Case cases[] = {
      {{"p", "-econly", "/econly"}, "econly is given twice"},
      {{"p", "-baseonly", "/BASEONLY", "-baseonly"}, "baseonly is given 3 times"},
      {{"p", "-econly", "/BASEONLY"}, "econly and baseonly are given together"},
  };
  for (const Case& c : cases) {
    const Bytes data = pw::OptionsData(c.words);
    const pkgtool::OptionsDecision decided = pkgtool::DecideOptions(&data);
    EXPECT_FALSE(decided.accepted);
    // rfind with position 0 asks whether the refusal starts with the expected text; what follows
    // it is left open.
    EXPECT_EQ(decided.refusal.rfind(c.refusal, 0), 0u) << decided.refusal;
  }
}

// True when a finding contains the text and is one the module refuses for. A plain warning with
// the same text does not count.
bool RefusedFinding(const std::vector<pkgtool::Finding>& findings, const std::string& text) {
  for (const auto& f : findings) {
    if (f.module_refuses && f.what.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(PackageChecks, ModelListWithoutAnySystemIsRefusedUnlessASystemPackageMayReplaceIt) {
  pw::Container cut = Plain();
  cut.entries[0] =
      pw::MakeEntry(g::kSupportedModels, Text("Model=0A1B"));  // cut short: no ',' and no END
  pkgtool::InflateBudget budget;
  const auto view =
      pkgtool::OpenPackage(pw::WriteContainer(cut), pkgtool::InputForm::kUpdateFile, budget);
  ASSERT_TRUE(view.ok());
  EXPECT_TRUE(RefusedFinding(pkgtool::CheckPackage(*view, budget), "names no system"));

  // The outer model list stays cut. The added system package alone changes the outcome, since its
  // nested package could take the place of the outer one.
  pw::Entry system = pw::MakeEntry(g::kSystemPackage, Framed(pw::WriteContainer(Plain())));
  system.metadata.bytes = pw::SystemList({kSystem});
  cut.entries.insert(cut.entries.begin(), system);
  const auto with_system =
      pkgtool::OpenPackage(pw::WriteContainer(cut), pkgtool::InputForm::kUpdateFile, budget);
  ASSERT_TRUE(with_system.ok());
  EXPECT_FALSE(RefusedFinding(pkgtool::CheckPackage(*with_system, budget), "names no system"));
}

class InfoReportTest : public ::testing::Test {
 protected:
  // Puts the bytes in the test's temporary folder and returns the path. The unnamed stream is
  // closed at the end of its statement, so the file is complete before it is read; a second call
  // with the same name overwrites the first file.
  fs::path Write(const std::string& name, const Bytes& bytes) {
    const fs::path path = fs::path(::testing::TempDir()) / ("package_view_test_" + name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
    return path;
  }
};

// What the module does decides info's verdict under a platform: ok exactly
// when the module extracts, with every failure named by an error line.
TEST_F(InfoReportTest, VerdictUnderAPlatformIsTheModules) {
  struct Case {
    const char* name;
    std::function<Bytes()> input;
    pkgtool::Platform platform;
    uint32_t status;
  };
  // Each of these platforms departs from the accepting one in a single point: a system the model
  // list lacks, verification left at its default, boot mode 18, and an output buffer of 1024 bytes
  // for an image of 4096.
  pkgtool::Platform other = Waived(0x0C2D);
  pkgtool::Platform no_keys;
  no_keys.system_id = kSystem;
  pkgtool::Platform flash = Waived();
  flash.boot_mode = BOOT_ON_FLASH_UPDATE;
  pkgtool::Platform small = Waived();
  small.output_size = 1024;
  // Turns a change to the plain container into a function that builds the input. The change is
  // captured by value, because it runs later, when the loop calls input().
  auto with = [](std::function<void(pw::Container&)> change) {
    return [change] {
      pw::Container c = Plain();
      change(c);
      return Framed(pw::WriteContainer(c));
    };
  };
  // The name in brackets tells the step at which the module stops. The rows after the first fail
  // in one place each, so a wrong status points at that step.
  const Case cases[] = {
      {"extracts", with([](pw::Container&) {}), Waived(), EFI_SUCCESS},
      {"bare container (locate)", [] { return pw::WriteContainer(Plain()); }, Waived(),
       EFI_NOT_FOUND},
      {"wrong CRC (container)", with([](pw::Container& c) { c.entries[1].data.crc = 1; }), Waived(),
       EFI_LOAD_ERROR},
      {"no system identifier (platform)", with([](pw::Container&) {}), pkgtool::Platform{},
       EFI_NOT_FOUND},
      {"system not listed (model list)", with([](pw::Container&) {}), other,
       EFI_SECURITY_VIOLATION},
      {"no keys (trust)", with([](pw::Container&) {}), no_keys, EFI_SECURITY_VIOLATION},
      {"ForceUseSpi in boot mode 18 (options)", with([](pw::Container& c) {
         c.entries.push_back(pw::MakeEntry(g::kOptions, pw::OptionsData({"p", "-ForceUseSpi"})));
       }),
       flash, EFI_ABORTED},
      {"no image (image)", with([](pw::Container& c) { c.entries.pop_back(); }), Waived(),
       EFI_NO_MEDIA},
      {"output buffer too small (output size)", with([](pw::Container&) {}), small, EFI_NO_MEDIA},
  };
  for (const Case& c : cases) {
    const Bytes input = c.input();
    // The module runs first and its status is checked against the row. The report is then compared
    // with that run, so both would have to be wrong in the same way to slip through.
    const pkgtool::ModuleRun run = pkgtool::RunExtraction(
        input, false, c.platform, pkgtool::OutputSizeOf(c.platform, std::nullopt));
    ASSERT_EQ(run.status, c.status) << c.name << ": " << pkgtool::StatusName(run.status);
    pkgtool::InfoOptions options;
    options.platform = c.platform;
    const pkgtool::InfoReport info = pkgtool::ReadInfoReport(Write("verdict.upd", input), options);
    const nlohmann::ordered_json report = info.ToJson();
    EXPECT_EQ(report["module"]["status"], pkgtool::StatusName(run.status)) << c.name;
    EXPECT_EQ(report["ok"].get<bool>(), run.status == EFI_SUCCESS) << c.name << "\n"
                                                                   << info.ToText();
    // An empty failure list and ok must go together in the JSON, and the FAIL lines of the text
    // form must tell the same story.
    EXPECT_EQ(report["failures"].empty(), report["ok"].get<bool>()) << c.name;
    const std::string text = info.ToText();
    EXPECT_EQ(text.find("FAIL: ") != std::string::npos, run.status != EFI_SUCCESS) << c.name << "\n"
                                                                                   << text;
  }
}

// build warns about an empty options entry and the module extracts it:
// info agrees (a warning, all checks pass).
TEST_F(InfoReportTest, OptionsEntryWithoutItsWordCountIsAWarningAsInBuild) {
  // The word count takes two bytes. These entries have none and one, so the count cannot be read
  // in either case.
  for (const Bytes& options : {Bytes{}, Bytes{2}}) {
    pw::Container c = Plain();
    c.entries.push_back(pw::MakeEntry(g::kOptions, options));
    const pkgtool::InfoReport info =
        pkgtool::ReadInfoReport(Write("short-options.upd", Framed(pw::WriteContainer(c))), {});
    const nlohmann::ordered_json report = info.ToJson();
    EXPECT_TRUE(report["ok"].get<bool>()) << info.ToText();
    bool warned = false;
    // One warning among the findings is enough; others may stand beside it.
    for (const auto& f : report["findings"]) warned = warned || f["severity"] == "warning";
    EXPECT_TRUE(warned) << options.size();
  }
}

}  // namespace
