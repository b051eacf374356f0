// The anchor of the end-to-end benchmark: one plain program that does the
// passes an extraction makes, each with the best library at hand. It reads
// the update file in one sized read, finds the marked payload, inflates it
// with zlib into one buffer, checks every CRC of the container with zlib's
// crc32, verifies the signature of every signed entry (OpenSSL SHA-256 and
// RSA), checks a nested region container the same way, and puts the image
// into a lazily obtained output buffer with memcpy. Like `pkgtool extract`
// it ends by printing the image length and its SHA-256.
//
//   e2e_baseline UPDATE_FILE PUBLIC_KEY_PEM OUTPUT_SIZE
//   e2e_baseline --floor UPDATE_FILE
//
// With --floor it does only the work no correct extraction can skip: the
// same sized read and inflate, then one SHA-256 over the inflated package
// (which holds every signed part), and prints the package size and digest.
//
// Any failure prints a reason and exits with 1: the driver stops on it.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "e2e_baseline: %s\n", what);
  std::exit(1);
}

uint32_t U32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

const uint8_t kHeaderMarker[11] = {0xAA, 0xEE, 0xAA, 0x76, 0x1B, 0xEC,
                                   0xBB, 0x20, 0xF1, 0xE6, 0x51};
const uint8_t kFooterMarker[11] = {0xEE, 0xAA, 0xEE, 0x8F, 0x49, 0x1B,
                                   0xE8, 0xAE, 0x14, 0x37, 0x90};
// The options entry needs no signature; the region image holds a nested
// container of regions.
const uint8_t kOptionsGuid[16] = {0xAD, 0x8C, 0x2A, 0x35, 0x03, 0x57, 0x46, 0x4B,
                                  0xB3, 0xEA, 0x91, 0x26, 0x4D, 0xF6, 0x13, 0x7F};
const uint8_t kRegionImageGuid[16] = {0xAC, 0xA1, 0xBA, 0xF6, 0xBC, 0x39, 0x66, 0x40,
                                      0x92, 0xF3, 0x24, 0x71, 0xD1, 0xE7, 0xC5, 0xC6};
const uint8_t kWholeImageGuid[16] = {0xB0, 0xC2, 0xC6, 0x7E, 0xE3, 0x3F, 0xA0, 0x42,
                                     0xA3, 0x16, 0x22, 0xDD, 0x05, 0x17, 0xC1, 0xE8};

bool MarkerBlock(const uint8_t* block, const uint8_t* marker) {
  uint8_t x = 0;
  for (int i = 0; i < 16; ++i) x ^= block[i];
  return x == 0 && std::memcmp(block + 4, marker, 11) == 0;
}

// The container's checksum is the complement of zlib's crc32.
uint32_t Crc(const uint8_t* p, size_t n) { return ~(uint32_t)crc32(0, p, (uInt)n); }

struct Part {
  const uint8_t* bytes;
  uint32_t size;
};

struct Entry {
  const uint8_t* header;
  Part data, data_signature, metadata, metadata_signature;
};

// Parses and checks a container: header, each entry's four CRCs, footer and
// payload CRC. Fills up to max entries.
size_t ParseContainer(const uint8_t* c, size_t size, Entry* entries, size_t max) {
  if (size < 16 || std::memcmp(c, "PFS.HDR.", 8) != 0) Fail("container header");
  const uint32_t version = U32(c + 8);
  const uint32_t payload = U32(c + 12);
  const size_t h = version == 2 ? 88 : 72;
  if ((uint64_t)16 + payload + 16 > size) Fail("container size");
  size_t position = 16;
  size_t count = 0;
  while (position < 16 + (size_t)payload) {
    if (count == max || position + h > size) Fail("entries");
    const uint8_t* e = c + position;
    Entry& entry = entries[count++];
    entry.header = e;
    size_t at = position + h;
    Part* parts[4] = {&entry.data, &entry.data_signature, &entry.metadata,
                      &entry.metadata_signature};
    for (int i = 0; i < 4; ++i) {
      const uint32_t n = U32(e + 40 + 4 * i);
      if (at + n > size) Fail("part size");
      *parts[i] = Part{c + at, n};
      at += n;
    }
    if (Crc(entry.data.bytes, entry.data.size) != U32(e + 64) ||
        Crc(entry.data_signature.bytes, entry.data_signature.size) != U32(e + 68) ||
        Crc(entry.metadata.bytes, entry.metadata.size) != U32(e + 56) ||
        Crc(entry.metadata_signature.bytes, entry.metadata_signature.size) != U32(e + 60)) {
      Fail("part CRC");
    }
    position = at;
  }
  if (position + 16 > size || std::memcmp(c + position + 8, "PFS.FTR.", 8) != 0 ||
      U32(c + position) != payload || Crc(c + 16, payload) != U32(c + position + 4)) {
    Fail("footer or payload CRC");
  }
  return count;
}

void VerifySignature(EVP_PKEY* key, const Entry& entry) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(entry.data.bytes, entry.data.size, digest);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  bool good = context != nullptr && EVP_PKEY_verify_init(context) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(context, RSA_PSS_SALTLEN_AUTO) == 1 &&
              EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) == 1 &&
              EVP_PKEY_verify(context, entry.data_signature.bytes, entry.data_signature.size,
                              digest, sizeof digest) == 1;
  EVP_PKEY_CTX_free(context);
  if (!good) Fail("signature");
}

// The file in one sized read.
uint8_t* ReadFile(const char* path, size_t* size) {
  FILE* in = std::fopen(path, "rb");
  if (in == nullptr) Fail("update file");
  std::fseek(in, 0, SEEK_END);
  *size = (size_t)std::ftell(in);
  std::fseek(in, 0, SEEK_SET);
  uint8_t* file = static_cast<uint8_t*>(std::malloc(*size));
  if (file == nullptr || std::fread(file, 1, *size, in) != *size) Fail("read");
  std::fclose(in);
  return file;
}

// The marked payload inflated into one growing buffer; header blocks lie at
// multiples of 1024.
uint8_t* InflatePayload(const uint8_t* file, size_t file_size, size_t* package_size) {
  const uint8_t* payload = nullptr;
  uint32_t payload_size = 0;
  for (size_t at = 0; at + 16 <= file_size; at += 1024) {
    if (!MarkerBlock(file + at, kHeaderMarker)) continue;
    const uint32_t n = U32(file + at);
    const size_t footer = at + 16 + (size_t)n;
    if (footer + 16 <= file_size && MarkerBlock(file + footer, kFooterMarker) &&
        U32(file + footer) == n) {
      payload = file + at + 16;
      payload_size = n;
      break;
    }
  }
  if (payload == nullptr) Fail("no marked payload");

  size_t capacity = (size_t)payload_size * 4 + 65536;
  uint8_t* package = static_cast<uint8_t*>(std::malloc(capacity));
  z_stream z{};
  if (package == nullptr || inflateInit(&z) != Z_OK) Fail("inflate init");
  z.next_in = const_cast<uint8_t*>(payload);
  z.avail_in = payload_size;
  *package_size = 0;
  for (;;) {
    z.next_out = package + *package_size;
    z.avail_out = (uInt)(capacity - *package_size);
    const int result = inflate(&z, Z_NO_FLUSH);
    *package_size = capacity - z.avail_out;
    if (result == Z_STREAM_END) break;
    if (result != Z_OK && result != Z_BUF_ERROR) Fail("inflate");
    if (z.avail_out != 0) Fail("truncated payload");
    capacity *= 2;
    package = static_cast<uint8_t*>(std::realloc(package, capacity));
    if (package == nullptr) Fail("memory");
  }
  inflateEnd(&z);
  return package;
}

void PrintDigest(size_t length, const uint8_t* bytes, size_t size) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes, size, digest);
  std::printf("%zu ", length);
  for (uint8_t b : digest) std::printf("%02x", b);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--floor") == 0) {
    // The work floor: the payload inflated and the inflated bytes hashed
    // once, nothing else; prints the package size and its SHA-256.
    size_t file_size = 0;
    uint8_t* file = ReadFile(argv[2], &file_size);
    size_t package_size = 0;
    uint8_t* package = InflatePayload(file, file_size, &package_size);
    PrintDigest(package_size, package, package_size);
    std::free(package);
    std::free(file);
    return 0;
  }
  if (argc != 4)
    Fail("usage: e2e_baseline UPDATE_FILE PUBLIC_KEY_PEM OUTPUT_SIZE | --floor UPDATE_FILE");
  const size_t output_size = std::strtoul(argv[3], nullptr, 0);

  FILE* key_file = std::fopen(argv[2], "rb");
  if (key_file == nullptr) Fail("key file");
  EVP_PKEY* key = PEM_read_PUBKEY(key_file, nullptr, nullptr, nullptr);
  std::fclose(key_file);
  if (key == nullptr) Fail("key");

  size_t file_size = 0;
  uint8_t* file = ReadFile(argv[1], &file_size);
  size_t package_size = 0;
  uint8_t* package = InflatePayload(file, file_size, &package_size);

  static Entry entries[1024];
  const size_t count = ParseContainer(package, package_size, entries, 1024);
  const Entry* image = nullptr;
  bool regions = false;
  for (size_t i = 0; i < count; ++i) {
    const Entry& e = entries[i];
    if (e.data.size == 0) continue;
    if (std::memcmp(e.header, kOptionsGuid, 16) != 0) VerifySignature(key, e);
    if (std::memcmp(e.header, kRegionImageGuid, 16) == 0) {
      image = &e;
      regions = true;
    } else if (image == nullptr && std::memcmp(e.header, kWholeImageGuid, 16) == 0) {
      image = &e;
    }
  }
  if (image == nullptr) Fail("no image entry");

  uint8_t* output = static_cast<uint8_t*>(std::malloc(output_size));
  if (output == nullptr) Fail("output buffer");
  size_t length = 0;
  if (regions) {
    static Entry region[4096];
    const size_t n = ParseContainer(image->data.bytes, image->data.size, region, 4096);
    for (size_t i = 0; i < n; ++i) {
      if (region[i].metadata.size < 16) Fail("region record");
      const uint32_t destination = U32(region[i].metadata.bytes + 8);
      const uint32_t region_length = U32(region[i].metadata.bytes + 12);
      if (region_length > region[i].data.size ||
          (uint64_t)destination + region_length > output_size) {
        Fail("region place");
      }
      std::memcpy(output + destination,
                  region[i].data.bytes + (region[i].data.size - region_length), region_length);
      length += region_length;
    }
  } else {
    if (image->data.size > output_size) Fail("image too large");
    std::memcpy(output, image->data.bytes, image->data.size);
    length = image->data.size;
  }

  PrintDigest(length, output, length);
  std::free(output);
  std::free(package);
  std::free(file);
  EVP_PKEY_free(key);
  return 0;
}
