/*
 * Brings a file or an entry's data down to bare container bytes and computes a digest of a
 * package's content. OpenPackageFile and ContentDigest both go through NestedContainer, and
 * ContentDigest calls itself for the packages it finds inside entries. inflate_left is a budget
 * shared by these calls: each inflation may use what is left and then lowers it, so a caller sets
 * it once and passes the same counter on.
 */
#include "tools/pkgtool/files.h"
#include "tools/pkgtool/hex_text.h"
#include "tools/pkgtool/package_levels.h"
#include "tools/pkgtool/tool_error.h"

#include <openssl/evp.h>

#include "tools/pkgwriter/openssl_handles.h"

namespace pkgtool {

namespace {

// From this depth on, nested data is hashed as plain bytes.
constexpr int kMaxDepth = 8;

// Overwrites in place and keeps the length, so the fields after it stay where they were. The range
// must lie inside bytes.
void Zero(Bytes& bytes, size_t at, size_t length) {
  std::fill(bytes.begin() + (ptrdiff_t)at, bytes.begin() + (ptrdiff_t)(at + length), 0);
}

}  // namespace

Bytes OpenPackageFile(const std::filesystem::path& file, bool flat, size_t* inflate_left) {
  const Bytes bytes = ReadFile(file);
  try {
    if (flat) return ReadFlatChain(bytes).package;
    if (IsContainer(bytes)) return bytes;
    const auto package = NestedContainer(bytes, inflate_left);
    if (!package) {
      throw ToolError(file, "no header and footer marker block pair at a multiple of 1024 bytes (a flat package needs --flat)");
    }
    return *package;
  } catch (const ToolError&) {
    // This error already names the file, so it passes unchanged; the handler below adds the name
    // to the readers' plain errors.
    throw;
  } catch (const std::runtime_error& e) {
    throw ToolError(file, e.what());
  }
}

std::optional<Bytes> NestedContainer(const Bytes& data, size_t* inflate_left) {
  if (IsContainer(data)) return data;
  const auto framing = FindFraming(data);
  if (!framing) return std::nullopt;
  // Inflate throws above the remaining budget, so the subtraction below cannot wrap. A bare
  // container, returned earlier, costs nothing.
  Bytes package = Inflate(&data[framing->header_offset + pkgwriter::kMarkerBlockSize], framing->payload_length,
                          *inflate_left);
  *inflate_left -= package.size();
  return package;
}

bool HoldsNestedPackage(const Guid& guid) {
  return guid == pkgwriter::guids::kSystemPackage || guid == pkgwriter::guids::kRegionImage;
}

const EntryInfo* FindEntry(const ContainerInfo& container, const Guid& guid, size_t n) {
  for (const auto& entry : container.entries) {
    // The GUID is compared first, so n counts down on matches alone: n = 1 skips the first match
    // and returns the second. The pointer is into container.entries and lasts no longer than they
    // do.
    if (entry.guid == guid && n-- == 0) return &entry;
  }
  return nullptr;
}

// Feeds one hash in file order: container header, then per entry its header, data and metadata,
// then the footer and what trails it. The headers are copied before fields are zeroed, so the
// input stays intact.
std::string ContentDigest(const Bytes& container, size_t* inflate_left, int depth) {
  namespace f = pkgwriter::field;
  const ContainerInfo info = ReadContainer(container);
  pkgwriter::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
  auto feed = [&](const uint8_t* data, size_t length) {
    if (EVP_DigestUpdate(ctx.get(), data, length) != 1) throw std::runtime_error("SHA-256 failed");
  };
  Bytes header(container.begin(), container.begin() + pkgwriter::kContainerHeaderSize);
  Zero(header, f::kHeaderPayloadSize, 4);
  feed(header.data(), header.size());
  for (const auto& entry : info.entries) {
    Bytes entry_header(container.begin() + (ptrdiff_t)entry.offset,
                       container.begin() + (ptrdiff_t)(entry.offset + info.header_size));
    Zero(entry_header, f::kDataSignatureSize, 4);
    Zero(entry_header, f::kMetadataSignatureSize, 4);
    Zero(entry_header, f::kMetadataSignatureCrc, 4);
    Zero(entry_header, f::kDataSignatureCrc, 4);
    std::optional<std::string> nested;
    if (HoldsNestedPackage(entry.guid) && depth < kMaxDepth) {
      try {
        if (const auto package = NestedContainer(entry.bytes[kData], inflate_left)) {
          nested = ContentDigest(*package, inflate_left, depth + 1);
        }
      } catch (const std::runtime_error&) {
        nested.reset();  // not a readable package: its bytes count as they are
      }
    }
    // The stored size and CRC describe the nested package with its signatures, so they would carry
    // a signature change into this digest. They stay in place when the data is hashed as it is.
    if (nested) {
      Zero(entry_header, f::kDataSize, 4);
      Zero(entry_header, f::kDataCrc, 4);
    }
    feed(entry_header.data(), entry_header.size());
    if (nested) {
      // The nested digest goes in as raw bytes, not as hex text.
      const Bytes digest = HexBytes(*nested);
      feed(digest.data(), digest.size());
    } else {
      feed(entry.bytes[kData].data(), entry.bytes[kData].size());
    }
    feed(entry.bytes[kMetadata].data(), entry.bytes[kMetadata].size());
  }
  if (info.footer_present) {
    Bytes footer(container.begin() + (ptrdiff_t)info.footer_offset,
                 container.begin() + (ptrdiff_t)(info.footer_offset + pkgwriter::kContainerFooterSize));
    Zero(footer, f::kFooterPayloadSize, 4);
    Zero(footer, f::kPayloadCrc, 4);
    feed(footer.data(), footer.size());
    // Bytes after the footer are content too, so a change there changes the digest.
    feed(container.data() + info.footer_offset + pkgwriter::kContainerFooterSize, info.trailing);
  }
  unsigned char digest[32];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) throw std::runtime_error("SHA-256 failed");
  return ToHex(digest, size);
}

}  // namespace pkgtool
