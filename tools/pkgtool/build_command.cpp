// pkgtool build: an update file, a flat package or a bare container from a
// JSON manifest (the format is described in pkgtool-manifest(5)). Every object is
// checked for unknown members, so a typo is reported instead of silently
// building something else.
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include "extract/package_locator.h"
#include "tools/pkgtool/build_manifest.h"
#include "tools/pkgtool/command.h"
#include "tools/pkgtool/files.h"
#include "tools/pkgtool/guid_names.h"
#include "tools/pkgtool/hex_text.h"
#include "tools/pkgtool/json_input.h"
#include "tools/pkgtool/module_decision.h"
#include "tools/pkgtool/package_checks.h"
#include "tools/pkgtool/package_reader.h"
#include "tools/pkgtool/report_output.h"
#include "tools/pkgtool/typed_report.h"
#include "tools/pkgwriter/sign_command.h"

namespace pkgtool {

namespace fs = std::filesystem;

namespace {

// Depth starts at 0 for the top manifest and a nested one is refused once depth reaches 16. This
// is what stops a manifest that names itself.
constexpr int kMaxNesting = 16;
// All manifests of one build together (nested ones counted each time they
// are used), so that manifests that refer to each other many times over
// fail quickly instead of building for minutes.
constexpr int kMaxManifests = 1000;
// Shared by the whole recursion and reset by BuildFromManifest, so only one build may run at a
// time in the process.
int g_manifests_built = 0;

// What a manifest produces. The caller supplies the default, which depends on where the manifest
// is nested, and the manifest's own "output" member overrides it.
enum class Output { kUpdateFile, kFlat, kContainer };

// Caps on framing sizes the manifest asks for, so that a typo makes an
// error instead of an allocation of gigabytes.
constexpr uint64_t kMaxFramingSize = 64u << 20;

using Place = JsonPlace;

// Turns the parser's exception into an error that names the place in the manifest. Fail does not
// return, so no value is needed after the catch; the other converters here rely on the same.
Guid GuidValue(const Json& value, const Place& place) {
  try {
    return ParseGuidOrName(JsonString(value, place));
  } catch (const std::invalid_argument& e) {
    place.Fail(e.what());
  }
}

uint16_t SystemId(const Json& value, const Place& place) {
  // Read outside the try block, so that a value that is no string keeps the error JsonString gives
  // it.
  const std::string text = JsonString(value, place);
  try {
    return ParseSystemId(text);
  } catch (const std::invalid_argument& e) {
    place.Fail("\"" + text + "\": " + e.what());
  }
}

// Keeps the order of the array and any duplicates; an empty array gives an empty list.
std::vector<uint16_t> SystemIds(const Json& value, const Place& place) {
  if (!value.is_array()) place.Fail("must be an array of hex system identifiers");
  std::vector<uint16_t> ids;
  for (size_t i = 0; i < value.size(); ++i) ids.push_back(SystemId(value[i], place.Index(i)));
  return ids;
}

// UTF-8 text to UCS-2 (characters outside the basic plane are refused).
std::u16string Ucs2(const std::string& text, const Place& place) {
  // Decodes one character per round: the first byte gives the top bits and the number of bytes to
  // follow, and each following byte adds six bits. For C3 A9, code starts as 3 with one extra
  // byte, then 3 << 6 | 0x29 = 0xE9.
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const uint8_t c = (uint8_t)text[i];
    uint32_t code = 0;
    size_t extra = 0;
    if (c < 0x80) {
      code = c;
    } else if ((c & 0xE0) == 0xC0) {
      code = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      code = c & 0x0F;
      extra = 2;
    } else {
      // Reached by the first byte of a four-byte sequence, whose character lies beyond 16 bits,
      // and also by a continuation byte that has no first byte before it.
      place.Fail("holds a character that UCS-2 cannot store");
    }
    // Compares what is left before the loop reads ahead. Since i is below the size, the
    // subtraction cannot wrap.
    if (text.size() - i - 1 < extra) place.Fail("is not valid UTF-8");
    for (size_t k = 1; k <= extra; ++k) {
      const uint8_t next = (uint8_t)text[i + k];
      if ((next & 0xC0) != 0x80) place.Fail("is not valid UTF-8");
      code = code << 6 | (next & 0x3F);
    }
    out.push_back((char16_t)code);
    i += 1 + extra;
  }
  return out;
}

// Only "guid" is required. A member that is left out keeps the default of VersionRecord.
pkgwriter::VersionRecord VersionRecordOf(const Json& value, const Place& place) {
  RequireObject(value, place);
  AllowOnly(value, {"guid", "version", "type", "name", "header_version"}, place);
  pkgwriter::VersionRecord record;
  if (!value.contains("guid")) place.Fail("needs \"guid\"");
  record.guid = GuidValue(value["guid"], place.Member("guid"));
  if (value.contains("version")) {
    const Json& version = value["version"];
    const Place at = place.Member("version");
    // Exactly four numbers of up to 65535 each; a shorter array is refused and not filled up with
    // zeros.
    if (!version.is_array() || version.size() != 4) at.Fail("must be an array of four numbers");
    for (size_t i = 0; i < 4; ++i)
      record.version[i] = (uint16_t)JsonUnsigned(version[i], 0xFFFF, at.Index(i));
  }
  if (value.contains("type")) {
    const Place at = place.Member("type");
    const std::string type = JsonString(value["type"], at);
    // A shorter type is allowed: "HX" sets the first two characters and leaves the other two at
    // their default.
    if (type.size() > 4) at.Fail("has more than four characters");
    for (size_t i = 0; i < type.size(); ++i) record.type[i] = type[i];
  }
  if (value.contains("name"))
    record.name = Ucs2(JsonString(value["name"], place.Member("name")), place.Member("name"));
  if (value.contains("header_version")) {
    record.header_version =
        (uint32_t)JsonUnsigned(value["header_version"], 0xFFFFFFFF, place.Member("header_version"));
  }
  return record;
}

// Declared ahead because the calls form a circle: BuildManifest calls EntriesOf, which calls
// PartBytes, which calls BuildManifest for a nested manifest.
Bytes BuildManifest(const Json& manifest, const Place& place, Output default_output, int depth);

// One part of an entry (or the suffix of an update file): exactly one source.
Bytes PartBytes(const Json& source, const Place& place, Output nested_output, size_t data_length,
                int depth) {
  RequireObject(source, place);
  // With exactly one member, the first item below is the whole source. An empty object is refused
  // here as well, so begin() always has an item.
  if (source.size() != 1) {
    place.Fail(
        "must hold exactly one of file, text, hex, manifest, models, systems, options, "
        "version_map, region");
  }
  const auto item = source.items().begin();
  const std::string& kind = item.key();
  const Json& value = item.value();
  const Place at = place.Member(kind);
  if (kind == "file") {
    // A relative path is joined to the base of the place; an absolute path replaces the base, as
    // std::filesystem defines for the / operator.
    return at.Read(place.base / JsonString(value, at));
  }
  if (kind == "text") {
    const std::string text = JsonString(value, at);
    // The bytes of the string as they are, with no terminating NUL added.
    return Bytes(text.begin(), text.end());
  }
  if (kind == "hex") {
    try {
      return HexBytes(JsonString(value, at));
    } catch (const std::invalid_argument& e) {
      at.Fail(e.what());
    }
  }
  if (kind == "manifest") {
    // Checked before the nested file is read, and it applies to inline manifests as well as to
    // files.
    if (depth >= kMaxNesting) at.Fail("manifests nest too deeply");
    if (value.is_string()) {
      const fs::path path = place.base / value.get<std::string>();
      // A manifest in a file of its own starts a new top place from its path, while an inline one
      // continues from the current place. Both go one level deeper.
      return BuildManifest(at.ReadJson(path), Place::Top(path), nested_output, depth + 1);
    }
    return BuildManifest(value, at, nested_output, depth + 1);
  }
  if (kind == "models") return pkgwriter::ModelList(SystemIds(value, at));
  if (kind == "systems") return pkgwriter::SystemList(SystemIds(value, at));
  if (kind == "options") {
    if (!value.is_array()) at.Fail("must be an array of words (word 0 is the program name)");
    std::vector<std::string> words;
    for (size_t i = 0; i < value.size(); ++i) {
      words.push_back(JsonString(value[i], at.Index(i)));
      if (words.back().find('\0') != std::string::npos) at.Index(i).Fail("holds a NUL character");
    }
    // At most 32767 words, with the program name counted as one of them.
    if (words.size() > 0x7FFF) at.Fail("has too many words");
    return pkgwriter::OptionsData(words);
  }
  if (kind == "version_map") {
    if (!value.is_array()) at.Fail("must be an array of version records");
    std::vector<pkgwriter::VersionRecord> records;
    for (size_t i = 0; i < value.size(); ++i)
      records.push_back(VersionRecordOf(value[i], at.Index(i)));
    return pkgwriter::VersionMap(records);
  }
  if (kind == "region") {
    RequireObject(value, at);
    AllowOnly(value, {"destination", "length", "split"}, at);
    if (!value.contains("destination")) at.Fail("needs \"destination\"");
    const uint32_t destination =
        (uint32_t)JsonUnsigned(value["destination"], 0xFFFFFFFF, at.Member("destination"));
    // Without "length" the record covers the data built earlier for the same entry. A region used
    // as an update file's suffix has no such data and gets 0.
    uint64_t length = data_length;
    if (value.contains("length"))
      length = JsonUnsigned(value["length"], 0xFFFFFFFF, at.Member("length"));
    // Here "split" is only validated. The record made below still covers the whole data, and
    // EntriesOf replaces it with one record per piece.
    if (value.contains("split")) {
      if (!value["split"].is_boolean()) at.Member("split").Fail("must be true or false");
      // "split": false may stand beside a length; only true conflicts with it, because each piece
      // then gets its own length.
      if (value["split"].get<bool>() && value.contains("length"))
        at.Member("split").Fail("cannot be given together with length");
    }
    // An explicit length is already capped, so this catches the default taken from data of 4 GiB
    // or more, which the cast below would cut short.
    if (length > 0xFFFFFFFF) at.Fail("the data is larger than a region length can count");
    return pkgwriter::RegionRecord(destination, (uint32_t)length);
  }
  place.Fail("unknown part source \"" + kind + "\"");
}

// Members that are left out keep the defaults of SignOptions. Unknown members have been refused by
// Sign before this is called.
pkgwriter::SignOptions SignOptionsOf(const Json& value, const Place& place) {
  pkgwriter::SignOptions options;
  if (value.contains("digest")) {
    const std::string digest = JsonString(value["digest"], place.Member("digest"));
    if (digest == "sha1")
      options.digest = pkgwriter::Digest::kSha1;
    else if (digest == "sha256")
      options.digest = pkgwriter::Digest::kSha256;
    else if (digest == "sha512")
      options.digest = pkgwriter::Digest::kSha512;
    else
      place.Member("digest").Fail("must be sha1, sha256 or sha512");
  }
  if (value.contains("padding")) {
    const std::string padding = JsonString(value["padding"], place.Member("padding"));
    if (padding == "pkcs1v15")
      options.padding = pkgwriter::Padding::kPkcs1v15;
    else if (padding == "pss")
      options.padding = pkgwriter::Padding::kPss;
    else
      place.Member("padding").Fail("must be pkcs1v15 or pss");
  }
  // Must follow the padding, because the check reads the padding chosen above, or the default when
  // none was given.
  if (value.contains("salt_length")) {
    if (options.padding != pkgwriter::Padding::kPss)
      place.Member("salt_length").Fail("applies to pss only");
    // The cap of 4096 only bounds the number. Whether the salt fits the key depends on key size
    // and digest and shows when the entry is signed.
    options.salt_length =
        (int)JsonUnsigned(value["salt_length"], 4096, place.Member("salt_length"));
  }
  return options;
}

// State handed through OpenSSL's callback pointer. `asked` records that OpenSSL wanted a
// passphrase, which lets LoadSigningKey tell an encrypted key from a file that holds no key.
struct Passphrase {
  const std::optional<std::string>* text;
  bool asked = false;
};

// Supplying a callback also keeps OpenSSL from prompting on the terminal, as its default callback
// would.
int PassphraseCallback(char* buffer, int size, int, void* user) {
  auto* passphrase = static_cast<Passphrase*>(user);
  // Set before the early returns, so a missing passphrase still counts as having been asked for.
  passphrase->asked = true;
  if (!passphrase->text->has_value()) return -1;
  const std::string& text = **passphrase->text;
  // A passphrase longer than the buffer is a failure and is not cut, since a shortened one would
  // be a different passphrase.
  if (text.size() > (size_t)size) return -1;
  std::memcpy(buffer, text.data(), text.size());
  // OpenSSL goes by the returned length, so the buffer needs no terminating NUL.
  return (int)text.size();
}

// An RSA private key from PEM text, decrypted with the passphrase when the
// key is encrypted.
pkgwriter::PKey LoadSigningKey(const Bytes& pem, const std::optional<std::string>& text,
                               const fs::path& path, const Place& at) {
  // The BIO reads straight from `pem` without copying it, so the bytes must stay in place until
  // BIO_free. The callers limit the file to kMaxKeyFileSize.
  BIO* bio = BIO_new_mem_buf(pem.data(), (int)pem.size());
  if (bio == nullptr) at.Fail("no memory to read the key");
  Passphrase passphrase{&text};
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, PassphraseCallback, &passphrase);
  BIO_free(bio);
  // A failed read leaves entries in the thread's OpenSSL error queue. They are dropped because the
  // messages below replace them and later OpenSSL calls should not find them.
  ERR_clear_error();
  // Takes ownership before any check, so the key is also freed when one of the errors below is
  // thrown.
  pkgwriter::PKey owned(key);
  if (!owned) {
    // The order of the causes matters: encrypted with no passphrase, then encrypted with one that
    // did not work, then no readable key at all.
    if (passphrase.asked && !text) {
      at.Fail(path.string() +
              ": the key is encrypted: give sign.passphrase_env or sign.passphrase_file");
    }
    if (passphrase.asked)
      at.Fail(path.string() + ": the key cannot be decrypted with the passphrase given");
    at.Fail(path.string() + ": holds no RSA private key in PEM form");
  }
  // The PEM reader accepts other key types too, such as elliptic-curve keys, which the RSA
  // paddings cannot use.
  if (!EVP_PKEY_is_a(owned.get(), "RSA"))
    at.Fail(path.string() + ": holds no RSA private key in PEM form");
  return owned;
}

// Fills data_signature as the entry's "sign" asks.
// Signing through the user's program: "command" (the argument vector),
// "public_key_pem" (required: every signature is checked against it before
// it is used), "input" (digest or data) and "timeout" (seconds, default 60).
void SignEntryWithCommand(pkgwriter::Entry& entry, const Json& sign, const Place& at,
                          const pkgwriter::SignOptions& options) {
  pkgwriter::SignCommand command;
  const Json& argv = sign["command"];
  if (!argv.is_array() || argv.empty())
    at.Member("command").Fail("must be a non-empty array of strings (program and arguments)");
  for (size_t i = 0; i < argv.size(); ++i)
    command.argv.push_back(JsonString(argv[i], at.Member("command").Index(i)));
  // Index 0 exists because an empty array was refused above. The later arguments may be empty
  // strings.
  if (command.argv[0].empty()) at.Member("command").Index(0).Fail("names no program");
  if (!sign.contains("public_key_pem")) {
    at.Fail("needs \"public_key_pem\" with \"command\" (each signature is checked against it)");
  }
  const fs::path pub_path =
      at.base / JsonString(sign["public_key_pem"], at.Member("public_key_pem"));
  const Bytes pem = at.Member("public_key_pem").Read(pub_path, kMaxKeyFileSize);
  // A view into `pem`, which has to outlive the parsing below.
  const std::string_view text((const char*)pem.data(), pem.size());
  pkgwriter::PKey public_key;
  try {
    public_key = pkgwriter::LoadPublicKeyPem(text);
  } catch (const std::exception&) {
    // The library's own message is replaced with one that names the file.
    at.Member("public_key_pem").Fail(pub_path.string() + ": holds no RSA public key in PEM form");
  }
  if (sign.contains("input")) {
    const std::string input = JsonString(sign["input"], at.Member("input"));
    if (input == "digest")
      command.input = pkgwriter::SignInput::kDigest;
    else if (input == "data")
      command.input = pkgwriter::SignInput::kData;
    else
      at.Member("input").Fail("must be digest or data");
  }
  if (sign.contains("timeout")) {
    command.timeout_seconds = (int)JsonUnsigned(sign["timeout"], 86400, at.Member("timeout"));
    // JsonUnsigned only limits the top, here one day in seconds, so zero needs its own check.
    if (command.timeout_seconds == 0) at.Member("timeout").Fail("must be at least 1 second");
  }
  // Whatever goes wrong with the program or its signature arrives as an exception and is reported
  // at "command". The entry's signature is assigned only on success.
  try {
    entry.data_signature.bytes =
        pkgwriter::SignWithCommand(command, public_key.get(), entry.data.bytes, options);
  } catch (const std::exception& e) {
    at.Member("command").Fail(e.what());
  }
}

// Fills data_signature as the entry's "sign" asks: with a PEM private key
// ("key") or through a signing program ("command").
void Sign(const Json& value, const Place& place, pkgwriter::Entry& entry) {
  // Without "sign" the entry is left alone and keeps a data_signature given directly, or none.
  if (value.contains("sign")) {
    const Place at = place.Member("sign");
    const Json& sign = value["sign"];
    RequireObject(sign, at);
    AllowOnly(sign,
              {"key", "command", "public_key_pem", "input", "timeout", "digest", "padding",
               "salt_length", "passphrase_env", "passphrase_file"},
              at);
    if (value.contains("data_signature")) at.Fail("cannot be given together with data_signature");
    // Equal answers mean that both are present or neither is, so one comparison refuses both
    // mistakes.
    if (sign.contains("key") == sign.contains("command")) {
      at.Fail(
          "needs exactly one of \"key\" (a PEM file with the RSA private key) and \"command\" (a "
          "signing program)");
    }
    // Read before the two ways part, so digest, padding and salt_length mean the same for a key
    // file and for a signing program.
    const pkgwriter::SignOptions options = SignOptionsOf(sign, at);
    if (sign.contains("command")) {
      // Members that only the other way uses are refused instead of ignored; the loop after this
      // branch does the same for a key file.
      for (const char* member : {"passphrase_env", "passphrase_file"}) {
        if (sign.contains(member)) at.Member(member).Fail("applies to \"key\" only");
      }
      SignEntryWithCommand(entry, sign, at, options);
      return;
    }
    for (const char* member : {"public_key_pem", "input", "timeout"}) {
      if (sign.contains(member)) at.Member(member).Fail("applies to \"command\" only");
    }
    const fs::path key_path = place.base / JsonString(sign["key"], at.Member("key"));
    const Bytes pem = at.Member("key").Read(key_path, kMaxKeyFileSize);
    // The passphrase of an encrypted key comes from the environment or a
    // file, never from the command line (where other users see it).
    std::optional<std::string> passphrase;
    // Checked before either source is read.
    if (sign.contains("passphrase_env") && sign.contains("passphrase_file")) {
      at.Fail("takes one of passphrase_env and passphrase_file, not both");
    }
    if (sign.contains("passphrase_env")) {
      const std::string name = JsonString(sign["passphrase_env"], at.Member("passphrase_env"));
      const char* value = std::getenv(name.c_str());
      // Only an unset variable is an error. One that is set but empty gives an empty passphrase,
      // which differs from having none: LoadSigningKey then reports a failed decryption, not a
      // missing passphrase.
      if (value == nullptr)
        at.Member("passphrase_env").Fail("the environment variable " + name + " is not set");
      passphrase = value;
    } else if (sign.contains("passphrase_file")) {
      const fs::path file =
          place.base / JsonString(sign["passphrase_file"], at.Member("passphrase_file"));
      const Bytes text = at.Member("passphrase_file").Read(file, kMaxKeyFileSize);
      // Editors end a file with a newline that is not part of the passphrase, so "abc\r\n" becomes
      // "abc". Spaces and inner line breaks stay.
      std::string line(text.begin(), text.end());
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      passphrase = line;
    }
    const pkgwriter::PKey key = LoadSigningKey(pem, passphrase, key_path, at.Member("key"));
    try {
      // Can fail with a perfectly good key, for example when a PSS salt does not fit: a 1024-bit
      // key with SHA-512 holds 62 bytes at most.
      pkgwriter::SignData(entry, key.get(), options);
    } catch (const std::exception& e) {
      at.Fail(std::string("signing failed: ") + e.what());
    }
  }
}

// The entry, or under "split": true in its region record, consecutive
// region entries of at most kMaxRegionData data bytes each that make
// the same image.
std::vector<pkgwriter::Entry> EntriesOf(const Json& value, const Place& place,
                                        uint32_t format_version, int depth) {
  // Builds the entry in a fixed order: header fields, the parts, splitting, and signing last,
  // because the signature covers the data of the finished piece.
  RequireObject(value, place);
  AllowOnly(value,
            {"guid", "version", "signing_key_guid", kPartNames[0], kPartNames[1], kPartNames[2],
             kPartNames[3], "sign"},
            place);
  pkgwriter::Entry entry;
  if (!value.contains("guid")) place.Fail("needs \"guid\"");
  entry.guid = GuidValue(value["guid"], place.Member("guid"));
  if (value.contains("version")) {
    const Place at = place.Member("version");
    Bytes version;
    try {
      version = HexBytes(JsonString(value["version"], at));
    } catch (const std::invalid_argument& e) {
      at.Fail(e.what());
    }
    // Exactly eight, since the bytes are copied into the entry's version field without a further
    // check.
    if (version.size() != 8) at.Fail("must be exactly 8 bytes of hex (16 digits)");
    std::copy(version.begin(), version.end(), entry.version.begin());
  }
  if (value.contains("signing_key_guid")) {
    if (format_version != 2) place.Member("signing_key_guid").Fail("needs format_version 2");
    entry.signing_key = GuidValue(value["signing_key_guid"], place.Member("signing_key_guid"));
    // A key GUID on an unsigned entry is refused, as it would name a key for a signature that does
    // not exist.
    if (!value.contains("sign") && !value.contains("data_signature")) {
      place.Member("signing_key_guid")
          .Fail("given, but the entry has no signature (no sign, no data_signature)");
    }
  }

  // Nested manifests make containers under a region image and update files
  // everywhere else (a system package carries an update file).
  const Output nested =
      entry.guid == pkgwriter::guids::kRegionImage ? Output::kContainer : Output::kUpdateFile;
  // Must stand in the same order as kPartNames, because the loop below pairs the two by index.
  pkgwriter::Part* const parts[4] = {&entry.data, &entry.data_signature, &entry.metadata,
                                     &entry.metadata_signature};
  for (int i = 0; i < 4; ++i) {
    const char* name = kPartNames[i];
    // The data comes first, so the other parts know its length (a region record's default).
    if (value.contains(name)) {
      // While the data itself is being built, its length still reads as 0.
      parts[i]->bytes =
          PartBytes(value[name], place.Member(name), nested, entry.data.bytes.size(), depth);
    }
  }
  std::vector<pkgwriter::Entry> pieces;
  if (format_version == 2 && value.contains("sign") && !value.contains("signing_key_guid")) {
    // Checked after the key is read, so that a key that cannot be used is
    // said first.
    Sign(value, place, entry);
    place.Member("sign").Fail(
        "needs signing_key_guid under format_version 2: no key directory verifies an all-zero key "
        "GUID");
  }
  // Stays null unless the metadata is made from a region source. It points into `value` and so
  // needs no copy.
  const Json* region = nullptr;
  if (value.contains("metadata") && value["metadata"].is_object() &&
      value["metadata"].contains("region")) {
    region = &value["metadata"]["region"];
  }
  // get<bool>() can be used directly: PartBytes has already run on this metadata and refused a
  // "split" that is no boolean and a region without "destination".
  if (region != nullptr && region->is_object() && region->contains("split") &&
      (*region)["split"].get<bool>()) {
    const uint32_t destination =
        (uint32_t)JsonUnsigned((*region)["destination"], 0xFFFFFFFF,
                               place.Member("metadata").Member("region").Member("destination"));
    const Bytes& data = entry.data.bytes;
    // Steps through the data in chunks, so kMaxRegionData + 1 bytes make two pieces, the second of
    // one byte. The test for at == 0 lets empty data still produce one entry.
    for (size_t at = 0; at < data.size() || at == 0; at += kMaxRegionData) {
      // Each piece starts as a full copy, so it carries the same GUID, version and key GUID; only
      // data and metadata are then replaced.
      pkgwriter::Entry piece = entry;
      const size_t length = std::min(data.size() - at, (size_t)kMaxRegionData);
      // Added in 64 bits, because a 32-bit sum would wrap round to a low address and pass the
      // comparison.
      if ((uint64_t)destination + at > 0xFFFFFFFFu) place.Fail("the split regions pass 4 GiB");
      piece.data.bytes.assign(data.begin() + (ptrdiff_t)at,
                              data.begin() + (ptrdiff_t)(at + length));
      // The destination advances with the data: the second piece is placed kMaxRegionData bytes
      // after the first.
      piece.metadata.bytes =
          pkgwriter::RegionRecord((uint32_t)(destination + at), (uint32_t)length);
      pieces.push_back(std::move(piece));
      if (data.empty()) break;
    }
  } else {
    pieces.push_back(std::move(entry));
  }
  // Signed once per piece, so a split entry reads its key, or runs its signing program, as many
  // times as it has pieces.
  for (pkgwriter::Entry& piece : pieces) Sign(value, place, piece);
  return pieces;
}

Bytes BuildManifest(const Json& manifest, const Place& place, Output default_output, int depth) {
  // Counted before anything else, so the manifest after the thousandth fails at once. The depth
  // limit alone would not do: two references in each manifest down to depth 16 would make 131071
  // of them.
  if (++g_manifests_built > kMaxManifests) {
    place.Fail("more than " + std::to_string(kMaxManifests) +
               " manifests in one build (nested ones counted each time they are used)");
  }
  RequireObject(manifest, place);
  AllowOnly(manifest, {"output", "format_version", "entries", "update_file", "flat"}, place);
  Output output = default_output;
  if (manifest.contains("output")) {
    const std::string text = JsonString(manifest["output"], place.Member("output"));
    if (text == "update_file")
      output = Output::kUpdateFile;
    else if (text == "flat")
      output = Output::kFlat;
    else if (text == "container")
      output = Output::kContainer;
    else
      place.Member("output").Fail("must be update_file, flat or container");
  }
  // Framing for a form that is not being made is refused, since it would otherwise have no effect
  // and the mistake would go unnoticed.
  if (manifest.contains("update_file") && output != Output::kUpdateFile) {
    place.Member("update_file").Fail("given, but the output is not an update file");
  }
  if (manifest.contains("flat") && output != Output::kFlat) {
    place.Member("flat").Fail("given, but the output is not a flat package");
  }

  pkgwriter::Container container;
  // Version 2 headers carry the signing key GUID that key directories need.
  container.format_version = 2;
  if (manifest.contains("format_version")) {
    container.format_version = (uint32_t)JsonUnsigned(manifest["format_version"], 0xFFFFFFFF,
                                                      place.Member("format_version"));
    // JsonUnsigned takes any 32-bit number here, and this narrows it to the two formats. EntriesOf
    // depends on the value, so it is settled before the entries are built.
    if (container.format_version != 1 && container.format_version != 2) {
      place.Member("format_version").Fail("must be 1 or 2");
    }
  }
  if (!manifest.contains("entries") || !manifest["entries"].is_array() ||
      manifest["entries"].empty()) {
    place.Fail("needs \"entries\", an array of at least one entry");
  }
  const Json& entries = manifest["entries"];
  // A package of more entries could not be read back: said before any is built.
  if (entries.size() > kMaxContainerEntries) {
    place.Member("entries").Fail(std::to_string(entries.size()) + " entries, more than the " +
                                 std::to_string(kMaxContainerEntries) + " a package can hold");
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    for (auto& entry :
         EntriesOf(entries[i], place.Member("entries").Index(i), container.format_version, depth)) {
      container.entries.push_back(std::move(entry));
    }
    // Checked again after each entry, because a single split entry can turn into many. Stopping
    // here also names the entry that went over the limit.
    if (container.entries.size() > kMaxContainerEntries) {
      place.Member("entries").Index(i).Fail("makes more than the " +
                                            std::to_string(kMaxContainerEntries) +
                                            " entries a package can hold");
    }
  }
  Bytes package;
  try {
    package = pkgwriter::WriteContainer(container);
  } catch (const std::exception& e) {
    place.Fail(e.what());
  }

  // All three outputs hold the same container bytes; only the framing around them differs, and a
  // bare container has none.
  if (output == Output::kContainer) return package;
  if (output == Output::kFlat) {
    // Without a "flat" member the package is written with the default piece size and padding.
    pkgwriter::FlatPackageOptions options;
    if (manifest.contains("flat")) {
      const Json& flat = manifest["flat"];
      const Place at = place.Member("flat");
      RequireObject(flat, at);
      AllowOnly(flat, {"piece_size", "padding"}, at);
      if (flat.contains("piece_size"))
        options.piece_size =
            (size_t)JsonUnsigned(flat["piece_size"], kMaxFramingSize, at.Member("piece_size"));
      if (flat.contains("padding"))
        options.padding =
            (size_t)JsonUnsigned(flat["padding"], kMaxFramingSize, at.Member("padding"));
    }
    return pkgwriter::WriteFlatPackage(package, options);
  }

  pkgwriter::UpdateFileOptions options;
  // The strongest zlib level unless the manifest sets compression_level, which may be 0 to 9.
  options.compression.level = 9;
  if (manifest.contains("update_file")) {
    const Json& framing = manifest["update_file"];
    const Place at = place.Member("update_file");
    RequireObject(framing, at);
    AllowOnly(framing, {"prefix_length", "prefix_fill", "suffix", "compression_level"}, at);
    size_t prefix_length = 0;
    uint8_t fill = 0;
    if (framing.contains("prefix_length")) {
      prefix_length = (size_t)JsonUnsigned(framing["prefix_length"], kMaxFramingSize,
                                           at.Member("prefix_length"));
      // Refused here because the writer itself takes a prefix of any length. Zero passes and puts
      // the header block at the start of the file.
      if (prefix_length % kMarkerScanStep != 0) {
        at.Member("prefix_length")
            .Fail("must be a multiple of " + std::to_string(kMarkerScanStep) +
                  " (readers look for the header block only there)");
      }
    }
    if (framing.contains("prefix_fill"))
      fill = (uint8_t)JsonUnsigned(framing["prefix_fill"], 255, at.Member("prefix_fill"));
    // prefix_fill on its own has no effect: with no prefix_length this is an empty prefix.
    options.prefix = Bytes(prefix_length, fill);
    if (framing.contains("suffix"))
      options.suffix =
          PartBytes(framing["suffix"], at.Member("suffix"), Output::kUpdateFile, 0, depth);
    if (framing.contains("compression_level")) {
      options.compression.level =
          (int)JsonUnsigned(framing["compression_level"], 9, at.Member("compression_level"));
    }
  }
  try {
    return pkgwriter::WriteUpdateFile(options, package);
  } catch (const std::exception& e) {
    place.Fail(e.what());
  }
}

}  // namespace

Bytes BuildFromManifest(const fs::path& manifest) {
  // The count belongs to one build, so a second call in the same process starts afresh.
  g_manifests_built = 0;
  return BuildManifest(ReadJsonFile(manifest), Place::Top(manifest), Output::kUpdateFile, 0);
}

namespace {

// The built package read back and checked against the module's limits:
// errors refuse the build, warnings are printed (and refuse it with
// --strict).
void CheckBuilt(const fs::path& manifest, const Bytes& bytes, bool strict) {
  // One budget is shared by opening and checking, so the inflating done in both counts together.
  InflateBudget budget;
  // Accepts any form because the manifest may have asked for an update file, a flat package or a
  // bare container.
  auto package = OpenPackage(bytes, InputForm::kAny, budget);
  if (!package)
    throw ToolError(manifest,
                    "the built package cannot be read back: " + ErrorText(package.error()));
  std::string first_error;
  for (const Finding& finding : CheckPackage(*package, budget)) {
    const std::string text = finding.where + ": " + FindingText(finding);
    if (finding.error || strict) {
      // Only the first problem becomes the error, but the loop goes on so that the remaining
      // warnings are still printed. Under --strict a warning takes the error's path and is not
      // printed separately.
      if (first_error.empty()) first_error = text;
    } else {
      CurrentSink().Warning(manifest.string() + ": " + text);
    }
  }
  if (!first_error.empty()) throw ToolError(manifest, first_error);
}

// What build made: the package's size and digest, and where it went
// (nowhere with --check).
struct BuildReport {
  std::string manifest;
  std::string output;  // empty with --check
  size_t size = 0;
  std::string sha256;
  bool written = false;

  // OrderedJson keeps the members in the order they are added here. "output" is null when nothing
  // was written, so the member is always present.
  OrderedJson ToJson() const {
    OrderedJson json;
    json["manifest"] = manifest;
    json["output"] = written ? OrderedJson(output) : OrderedJson();
    json["size"] = size;
    json["sha256"] = sha256;
    json["written"] = written;
    return json;
  }
  // The text for --check ends with "not written", so that it cannot be taken for a build that left
  // a file.
  std::string ToText() const {
    return written ? WrittenText(output, size)
                   : manifest + ": " + std::to_string(size) + " bytes, not written\n";
  }
};

// An output that is no plain file (a device such as /dev/null) is refused
// as everywhere; to check a manifest without writing there is --check.
void RequireBuildOutput(const std::string& output) {
  try {
    RequireOutputPath(output);
  } catch (const ToolError& e) {
    std::error_code error;
    // Adds the hint only when something exists at the path; otherwise the original error goes on
    // unchanged. symlink_status does not follow links, so a link to nowhere counts as existing,
    // and the error code form reports failures without throwing.
    if (!fs::exists(fs::symlink_status(output, error))) throw;
    throw ToolError(std::string(e.what()) + " (--check builds and checks without writing)");
  }
}

}  // namespace

Command AddBuildCommand(CLI::App& program) {
  // Holds the option values. CLI11 fills them when it parses, after this function has returned, so
  // they live in a shared_ptr that the returned action also holds.
  struct State {
    std::string manifest, output;
    bool strict = false, check = false, json = false;
  };
  auto state = std::make_shared<State>();
  CLI::App* build = program.add_subcommand(
      "build", "Build an update file, flat package or container from a JSON manifest");
  build->add_option("MANIFEST", state->manifest, "JSON manifest")->required();
  CLI::Option* output = build->add_option("-o,--output", state->output,
                                          "where the result is written (- for standard output)");
  CLI::Option* check =
      build->add_flag("--check", state->check, "build and check the package, write nothing");
  // Giving both -o and --check is a parse error, so the action below never has to choose between
  // them.
  output->excludes(check);
  build->add_flag("--strict", state->strict,
                  "warnings (option words, overlapping regions, odd lists) refuse the build");
  build->add_flag("--json", state->json, "one JSON object");
  return {build, [state](Sink& sink) {
            sink.SetJson(state->json);
            // Needed here because --output cannot be declared required: it may be missing when
            // --check is given.
            if (!state->check && state->output.empty())
              throw ToolError("--output is required (or --check)");
            // Comes before the build, so that a path that cannot be used is reported before keys
            // are read or signing programs run.
            if (!state->check) RequireBuildOutput(state->output);
            Progress("reading " + state->manifest);
            const Bytes bytes = BuildFromManifest(state->manifest);
            Progress("checking the package against the module's limits");
            // Throws before WriteFile is reached, so a refused package is not written.
            CheckBuilt(state->manifest, bytes, state->strict);
            if (!state->check) {
              Progress("writing " + state->output);
              WriteFile(state->output, bytes);
            }
            // Filled by position, so the values must follow the order of BuildReport's members.
            const BuildReport report{state->manifest, state->check ? "" : state->output,
                                     bytes.size(), Sha256Hex(bytes.data(), bytes.size()),
                                     !state->check};
            SendReport(sink, report, state->json);
            // Success is the only result returned; every refusal in this action leaves it as an
            // exception.
            return 0;
          }};
}

}  // namespace pkgtool
