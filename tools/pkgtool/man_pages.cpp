// Writes pkgtool's manual pages from their templates (NAME.in), putting in
// the module's own limits and record sizes where a template names them as
// @NAME@, so that the pages say what the module does and never restate it.
//   man_pages OUTDIR TEMPLATE.in...
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "crypto/trust_policy.h"
#include "ecc/ecc_reader.h"
#include "extract/module_limits.h"
#include "extract/package_locator.h"

namespace {

// " 2345ACHNXhx" as a sentence: "blank, 2, 3, ..., h and x".
std::string VersionTypeCharacters() {
  std::string text;
  const std::string characters = kVersionTypeCharacters;
  for (size_t i = 0; i < characters.size(); ++i) {
    // A separator goes before every character but the first, and the last one gets " and " in
    // place of the comma.
    if (i > 0) text += i + 1 == characters.size() ? " and " : ", ";
    text += characters[i] == ' ' ? std::string("blank") : std::string(1, characters[i]);
  }
  return text;
}

const std::map<std::string, std::string>& Values() {
  // Built on the first call and shared by the later ones. The sizes come from sizeof and the
  // module's constants, so a changed record reaches the pages with the next build.
  static const std::map<std::string, std::string> values = {
      {"MAX_REGION_DATA", std::to_string(kMaxRegionData)},
      {"REGION_RECORD_SIZE", std::to_string(kRegionRecordSize)},
      {"MAX_OPTION_WORDS", std::to_string(kMaxOptionWords)},
      {"VERSION_MAP_WINDOW", std::to_string(kVersionMapWindowSize)},
      {"VERSION_TYPE_CHARACTERS", VersionTypeCharacters()},
      {"MARKER_SCAN_STEP", std::to_string(kMarkerScanStep)},
      {"KEY_DESCRIPTOR_SIZE", std::to_string(sizeof(KeyDescriptor))},
      {"KEY_SET_RECORD_SIZE", std::to_string(sizeof(EntryKeyRecord))},
      {"KEY_SET_KEY_ROOM", std::to_string(kEntryKeyDataSize)},
      {"ECC_DESCRIPTOR_ADDRESS_OFFSET", std::to_string(kDescriptorDataAddressOffset)},
      {"ECC_PAGE_CODE_SIZE", std::to_string(sizeof(PageCode))},
      {"ECC_COVERED_BYTES", std::to_string(kEccCoveredBytes)},
      {"ECC_LAST_PAGE_BYTE", std::to_string(kEccPageSize - 1)},
  };
  return values;
}

// The template's text with every @NAME@ replaced; false names one unknown.
bool Fill(const std::string& text, std::string& out, std::string& unknown) {
  // Here at is the start of the text not yet copied; the loop ends only through the two returns.
  for (size_t at = 0;;) {
    const size_t open = text.find('@', at);
    // Without an opening '@', close becomes npos too, so one test covers both no mark and a single
    // unpaired '@', which stays in the page as text.
    const size_t close = open == std::string::npos ? open : text.find('@', open + 1);
    if (close == std::string::npos) {
      out += text.substr(at);
      return true;
    }
    // The name is whatever stands between the two marks, so "@@" looks up an empty name and fails.
    const auto value = Values().find(text.substr(open + 1, close - open - 1));
    if (value == Values().end()) {
      unknown = text.substr(open, close - open + 1);
      return false;
    }
    // The search goes on behind the closing '@', so an inserted value is not itself searched for
    // marks.
    out += text.substr(at, open - at) + value->second;
    at = close + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: man_pages OUTDIR TEMPLATE.in...\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string source = argv[i];
    std::ifstream in(source, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string page, unknown;
    // The stream is tested first, so Fill does not run on a file that could not be opened. Pages
    // written before a failing template stay in place.
    if (!in || !Fill(text.str(), page, unknown)) {
      std::fprintf(stderr, "%s: %s\n", source.c_str(),
                   in ? ("names no module value " + unknown).c_str() : "cannot be read");
      return 2;
    }
    // Without a slash find_last_of gives npos, and adding 1 wraps to 0, which keeps the whole
    // name.
    std::string name = source.substr(source.find_last_of('/') + 1);
    // Cuts three characters without looking at them, so templates must be named like pkgtool.1.in,
    // which becomes pkgtool.1.
    name.erase(name.size() - 3);  // ".in"
    std::ofstream out(std::string(argv[1]) + "/" + name, std::ios::binary);
    out << page;
    // The flush brings out errors of buffered writes, and a failed open still shows here as well.
    if (!out.flush()) {
      std::fprintf(stderr, "%s/%s: cannot be written\n", argv[1], name.c_str());
      return 2;
    }
  }
  return 0;
}
