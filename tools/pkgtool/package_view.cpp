/*
 * Opens package bytes into a PackageView and computes a digest over such a view. OpenPackage works
 * out how the input is wrapped, OpenUpdateFile or OpenFlat fills in the framing and the bytes, and
 * WithContainer parses those bytes last. OpenNested repeats this on an entry's data part, one
 * level per call, and ContentDigest recurses through it. One InflateBudget goes by reference
 * through these calls and shrinks with each payload that inflates, so what still opens depends on
 * what was opened before with the same budget. Refusals travel as ReadError values inside a
 * Result.
 */
#include "tools/pkgtool/package_view.h"

#include <zlib.h>

#include <openssl/evp.h>

#include "extract/package_locator.h"
#include "tools/pkgtool/files.h"
#include "tools/pkgtool/hex_text.h"
#include "tools/pkgwriter/openssl_handles.h"

namespace pkgtool {

std::string_view ReadStepName(ReadStep step) {
  switch (step) {
    case ReadStep::kLocate:
      return "locate";
    case ReadStep::kInflate:
      return "inflate";
    case ReadStep::kBudget:
      return "inflate budget";
    case ReadStep::kContainer:
      return "container";
    case ReadStep::kNesting:
      return "nesting";
    case ReadStep::kVersionMap:
      return "version map";
  }
  // Reached only by a value outside the steps listed above. The switch has no default case, so a
  // compiler can warn when a new step is not handled here.
  return "?";
}

std::string ErrorText(const ReadError& error) { return error.message; }

// Throws on every call, so nothing after it runs. The message and the file go into the ToolError;
// the error's step, entry and offset do not.
void FailOn(const std::filesystem::path& file, const ReadError& error) {
  throw ToolError(file, ErrorText(error));
}

namespace {

// Where the module looks for the header marker block (extract/package_locator.h).
std::string NoMarkerPairText() {
  return "no header and footer marker block pair at a multiple of " +
         std::to_string(kMarkerScanStep) + " bytes";
}

// Inflate does not know which entry its bytes came from, so entry and offset stay unset;
// OpenNested fills in the entry index for a nested stream.
ReadError InflateError(std::string message) {
  return {ReadStep::kInflate, std::nullopt, std::nullopt, std::move(message)};
}

// The payload between the marker blocks inflated, spending the budget. A
// stream whose bytes end before its end (no final block or no Adler-32
// check) gives what they inflate to, as the module takes it.
Result<Bytes> Inflate(const uint8_t* data, size_t length, InflateBudget& budget,
                      bool* ended_early) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return InflateError("zlib cannot start");
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = (uInt)length;
  Bytes out;
  uint8_t buffer[16384];
  int status = Z_OK;
  // Each pass gives zlib the whole 16384-byte buffer again and appends what came out. Z_OK means
  // there may be more; once the input is used up and nothing further comes out, zlib answers
  // Z_BUF_ERROR, which ends the loop as Z_STREAM_END or an error does.
  while (status == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    const size_t produced = sizeof buffer - z.avail_out;
    // This test runs before each append, so out.size() never passes budget.left() and the
    // subtraction cannot wrap. With 100 bytes left and 90 collected, 10 more are taken and 11 are
    // refused.
    if (produced > budget.left() - out.size()) {
      inflateEnd(&z);
      return ReadError{ReadStep::kBudget, std::nullopt, std::nullopt,
                       "the package inflates to more than " + std::to_string(kInflateBudget) +
                           " bytes, the most pkgtool reads of one input (all its levels together)"};
    }
    out.insert(out.end(), buffer, buffer + produced);
    if (status == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  const std::string reason = z.msg != nullptr ? z.msg : "";
  inflateEnd(&z);
  *ended_early = status == Z_BUF_ERROR;
  // The module's inflation stops where the payload ends, stream end or not.
  if (status == Z_STREAM_END || status == Z_BUF_ERROR) {
    // Charged only for a stream that is accepted. If an outer package inflates to 200 MiB of the
    // 256 MiB, an update file nested in it can inflate to 56 MiB at most.
    budget.Spend(out.size());
    return out;
  }
  if (status == Z_NEED_DICT) return InflateError("the zlib stream needs a preset dictionary");
  return InflateError("the zlib stream is corrupt" + (reason.empty() ? "" : " (" + reason + ")"));
}

// Needs view.bytes set beforehand, since the container is parsed from it. Each way of opening a
// package ends here.
Result<PackageView> WithContainer(PackageView view) {
  auto container = ReadContainer(view.bytes);
  if (!container) return container.error();
  view.container = std::move(*container);
  view.framing.package_size = view.bytes.size();
  return view;
}

Result<PackageView> OpenUpdateFile(const Bytes& input, const Framing& framing,
                                   InflateBudget& budget) {
  PackageView view;
  view.framing.kind = FramingKind::kUpdateFile;
  view.framing.update = framing;
  // The two hashes cover what lies outside the marker blocks: the first header_offset bytes, and
  // suffix_length bytes from just past the footer block.
  view.framing.prefix_sha256 = Sha256Hex(input.data(), framing.header_offset);
  const size_t suffix = framing.footer_offset + pkgwriter::kMarkerBlockSize;
  view.framing.suffix_sha256 = Sha256Hex(input.data() + suffix, framing.suffix_length);
  auto package = Inflate(&input[framing.header_offset + pkgwriter::kMarkerBlockSize],
                         framing.payload_length, budget, &view.framing.zlib_ends_early);
  if (!package) return package.error();
  view.bytes = std::move(*package);
  return WithContainer(std::move(view));
}

Result<PackageView> OpenFlat(FlatChain chain) {
  PackageView view;
  view.framing.kind = FramingKind::kFlat;
  view.framing.flat_records = chain.records;
  view.bytes = std::move(chain.package);
  return WithContainer(std::move(view));
}

// A chain that joins is not enough; the joined bytes must also pass as a container.
bool IsFlatPackage(const Bytes& input) {
  const auto chain = ReadFlatChain(input);
  return chain && IsContainer(chain->package);
}

ReadError LocateError(const std::string& message) {
  return {ReadStep::kLocate, std::nullopt, std::nullopt, message};
}

}  // namespace

// With flat set only an update file earns a hint, so a bare container given with --flat yields an
// empty string.
std::string LocateHint(const Bytes& input, bool flat) {
  if (flat) return FindFraming(input) ? "the input is an update file: leave out --flat" : "";
  if (IsContainer(input)) {
    return "the input is a bare container: the module takes it framed as an update file, or as a "
           "flat package "
           "(--flat)";
  }
  return IsFlatPackage(input) ? "the input is a flat package: use --flat" : "";
}

// The order of the tests decides between forms. kFlat is settled first and never falls back to
// another form. For kAny a bare container wins over marker blocks, and marker blocks win over a
// flat chain. kFramed skips the container test and goes straight to the marker blocks.
Result<PackageView> OpenPackage(const Bytes& input, InputForm form, InflateBudget& budget) {
  if (form == InputForm::kFlat) {
    auto chain = ReadFlatChain(input);
    if (!chain) {
      const std::string hint = LocateHint(input, true);
      return LocateError("the flat package does not open: " + chain.error().message +
                         (hint.empty() ? "" : " (" + hint + ")"));
    }
    return OpenFlat(std::move(*chain));
  }
  if (form != InputForm::kFramed && IsContainer(input)) {
    PackageView view;
    // The view holds its own copy of the input, and framing.kind stays at its default, kContainer.
    view.bytes = input;
    return WithContainer(std::move(view));
  }
  if (const auto framing = FindFraming(input)) return OpenUpdateFile(input, *framing, budget);
  if (form == InputForm::kFramed) return LocateError(NoMarkerPairText());
  if (form == InputForm::kAny) {
    if (auto chain = ReadFlatChain(input); chain && IsContainer(chain->package))
      return OpenFlat(std::move(*chain));
  }
  const std::string hint = LocateHint(input, false);
  return LocateError(NoMarkerPairText() + " (" +
                     (hint.empty() ? std::string("a flat package needs --flat") : hint) + ")");
}

PackageView OpenPackageFile(const std::filesystem::path& file, InputForm form,
                            InflateBudget& budget) {
  return OpenPackage(ReadFile(file), form, budget).Take(file);
}

bool HoldsNestedPackage(const Guid& guid) {
  return guid == pkgwriter::guids::kSystemPackage || guid == pkgwriter::guids::kRegionImage;
}

// Callers must tell three outcomes apart: nullopt, a Result holding an error, and a Result holding
// a view. A filled optional alone does not mean that the package opened.
std::optional<Result<PackageView>> OpenNested(const PackageView& outer, size_t index,
                                              InflateBudget& budget) {
  const EntryInfo& entry = outer.container.entries[index];
  if (!HoldsNestedPackage(entry.guid)) return std::nullopt;
  // The input has depth 0, so packages at depths 1 to 8 open. An entry inside a depth 8 package
  // gives 9 > 8 and is refused before anything is inflated.
  if (outer.depth + 1 > kMaxNesting) {
    return Result<PackageView>(
        ReadError{ReadStep::kNesting, index, entry.offset,
                  "packages nest more than " + std::to_string(kMaxNesting) + " levels deep"});
  }
  const Bytes& data = entry.bytes[kData];
  // Only a starting value: each of the three branches below replaces it.
  Result<PackageView> nested = ReadError{ReadStep::kNesting, index, entry.offset, ""};
  if (IsContainer(data)) {
    PackageView view;
    view.bytes = data;
    nested = WithContainer(std::move(view));
  } else if (const auto framing = FindFraming(data)) {
    nested = OpenUpdateFile(data, *framing, budget);
  } else {
    nested = ReadError{ReadStep::kLocate, index, entry.offset,
                       "holds no header and footer marker block pair"};
  }
  if (!nested) {
    ReadError error = nested.error();
    // Whatever entry the inner read named, the caller gets the index in the outer container.
    error.entry = index;
    return Result<PackageView>(std::move(error));
  }
  // A freshly opened view has depth 0; without this step the nesting limit would never be reached.
  nested->depth = outer.depth + 1;
  return nested;
}

const EntryInfo* FindEntry(const ContainerInfo& container, const Guid& guid, size_t n) {
  for (const auto& entry : container.entries) {
    // n drops only on a GUID match, because && stops before n-- otherwise. For n = 1 the first
    // match lowers it to 0 and the second is returned.
    if (entry.guid == guid && n-- == 0) return &entry;
  }
  return nullptr;
}

namespace {

void Zero(Bytes& bytes, size_t at, size_t length) {
  std::fill(bytes.begin() + (ptrdiff_t)at, bytes.begin() + (ptrdiff_t)(at + length), 0);
}

}  // namespace

// Hashes the container as it is after inflation, so the compression and the bytes around the
// marker blocks do not count. Nested packages are opened anew here and spend the budget again,
// even if the caller already opened them with it.
std::string ContentDigest(const PackageView& view, InflateBudget& budget) {
  namespace f = pkgwriter::field;
  const Bytes& container = view.bytes;
  const ContainerInfo& info = view.container;
  pkgwriter::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw ToolError("SHA-256 failed");
  auto feed = [&](const uint8_t* data, size_t length) {
    if (EVP_DigestUpdate(ctx.get(), data, length) != 1) throw ToolError("SHA-256 failed");
  };
  Bytes header(container.begin(), container.begin() + pkgwriter::kContainerHeaderSize);
  Zero(header, f::kHeaderPayloadSize, 4);
  feed(header.data(), header.size());
  for (size_t i = 0; i < info.entries.size(); ++i) {
    const EntryInfo& entry = info.entries[i];
    Bytes entry_header(container.begin() + (ptrdiff_t)entry.offset,
                       container.begin() + (ptrdiff_t)(entry.offset + info.header_size));
    Zero(entry_header, f::kDataSignatureSize, 4);
    Zero(entry_header, f::kMetadataSignatureSize, 4);
    Zero(entry_header, f::kMetadataSignatureCrc, 4);
    Zero(entry_header, f::kDataSignatureCrc, 4);
    // A nested package that does not open counts by its bytes as they are.
    std::optional<std::string> nested;
    // opened is empty for an entry that holds no package, and not ok for one that fails to open, a
    // spent budget included. Both leave nested unset, and the data part is hashed as stored.
    if (auto opened = OpenNested(view, i, budget); opened && opened->ok())
      nested = ContentDigest(**opened, budget);
    if (nested) {
      // These two fields change with the nested package's signatures and compression, so keeping
      // them would undo the replacement by its digest.
      Zero(entry_header, f::kDataSize, 4);
      Zero(entry_header, f::kDataCrc, 4);
    }
    feed(entry_header.data(), entry_header.size());
    if (nested) {
      // The recursive call returns hex text; its 32 raw bytes are what is fed.
      const Bytes digest = HexBytes(*nested);
      feed(digest.data(), digest.size());
    } else {
      feed(entry.bytes[kData].data(), entry.bytes[kData].size());
    }
    feed(entry.bytes[kMetadata].data(), entry.bytes[kMetadata].size());
  }
  if (info.footer_present) {
    Bytes footer(
        container.begin() + (ptrdiff_t)info.footer_offset,
        container.begin() + (ptrdiff_t)(info.footer_offset + pkgwriter::kContainerFooterSize));
    Zero(footer, f::kFooterPayloadSize, 4);
    Zero(footer, f::kPayloadCrc, 4);
    feed(footer.data(), footer.size());
    feed(container.data() + info.footer_offset + pkgwriter::kContainerFooterSize, info.trailing);
  }
  unsigned char digest[32];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) throw ToolError("SHA-256 failed");
  return ToHex(digest, size);
}

}  // namespace pkgtool
