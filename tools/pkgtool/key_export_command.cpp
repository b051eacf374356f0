// pkgtool key export: the bytes a platform embeds for one public key, as a
// key directory key descriptor with its key material or as one key-set
// record, written raw, as C source or as an FFS file for a PEI volume.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "crypto/digest.h"
#include "crypto/signature.h"
#include "crypto/trust_policy.h"
#include "host/fv_builder.h"
#include "tools/pkgtool/command.h"
#include "tools/pkgtool/files.h"
#include "tools/pkgtool/guid_names.h"
#include "tools/pkgtool/json_input.h"
#include "tools/pkgtool/platform.h"
#include "tools/pkgtool/report_output.h"
#include "tools/pkgtool/tool_error.h"
#include "tools/pkgtool/typed_report.h"

namespace pkgtool {

namespace {

struct KeyExportArgs {
  std::string pem;                    // RSA public (or private) key
  std::string flags;                  // KeyFlags word
  std::optional<std::string> guid;    // key GUID (key directory)
  std::string as;                     // key-directory | key-set-record
  std::optional<std::string> entry;   // entry GUID (key-set record)
  std::string format = "raw";         // raw | c | ffs
  std::optional<std::string> name;    // FFS file name (default: the key or entry GUID)
  std::optional<std::string> symbol;  // C: name of the record (default mPlatformKey)
  std::string output;
  bool json = false;
};

// What key export wrote: the key, the record it went into and the form.
struct KeyExportReport {
  std::string key;     // the PEM file
  int key_bits = 0;    // of the modulus
  std::string flags;   // hex
  std::string as;      // key-directory | key-set-record
  std::string guid;    // the key GUID (key-directory) or the entry GUID (key-set-record)
  std::string format;  // raw | c | ffs
  size_t record_size = 0;
  std::string output;
  size_t size = 0;

  OrderedJson ToJson() const {
    OrderedJson json;
    json["key"] = key;
    json["key_bits"] = key_bits;
    json["flags"] = flags;
    json["as"] = as;
    json["guid"] = guid;
    json["format"] = format;
    json["record_size"] = record_size;
    json["output"] = output;
    json["size"] = size;
    return json;
  }
  std::string ToText() const { return WrittenText(output, size); }
};

// The module's records (crypto/trust_policy.h). The key directory key
// descriptor: key material pointer, key length, flags and key GUID; in the
// raw and FFS forms the pointer field holds the offset of the key material
// from the start of the record (28). One key-set record: entry GUID,
// kEntryKeyDataSize bytes of key room, key length and flags.
constexpr uint32_t kKeyDescriptorSize = sizeof(KeyDescriptor);
constexpr uint32_t kKeySetRecordSize = sizeof(EntryKeyRecord);
// The digest field written for SHA-1 (the module reads any value but
// SHA-256's and SHA-512's as SHA-1).
constexpr uint32_t kCanonicalSha1 = 0x10;

void PutU32(Bytes& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = (uint8_t)(value >> (8 * i));
}

Guid GuidOption(const std::string& option, const std::string& text) {
  try {
    return ParseGuidOrName(text);
  } catch (const std::invalid_argument& e) {
    throw ToolError(option + ": " + e.what());
  }
}

// The flags must name a key the module can use: mode 1 and an encoding it
// checks. Every digest field but SHA-256 and SHA-512 selects SHA-1, as in
// the module; 0x10 is the value to write for it.
uint32_t FlagsOption(const std::string& text, Sink& sink) {
  uint64_t value = 0;
  try {
    value = JsonUnsigned(Json(text), 0xFFFFFFFF);
  } catch (const std::invalid_argument& e) {
    throw ToolError("--flags " + text + ": " + e.what());
  }
  const uint32_t flags = (uint32_t)value;
  const uint32_t digest = flags & kDigestKindMask, encoding = flags & kKeyEncodingMask;
  if ((flags & kKeyModeMask) != kKeyModeRsa) {
    throw ToolError("--flags " + text +
                    ": bits 0-3 must be 1 (an RSA key); this key would never verify");
  }
  if (digest != kDigestSha256 && digest != kDigestSha512 && digest != kCanonicalSha1) {
    char field[8];
    std::snprintf(field, sizeof field, "0x%02X", digest);
    sink.Warning("--flags " + text + ": the digest bits " + field +
                 " select SHA-1; 0x10 says so plainly");
  }
  if (encoding != kKeyEncodingPkcs1 && encoding != kKeyEncodingPss) {
    throw ToolError("--flags " + text + ": bits 8-11 must be 0x100 (PKCS#1 v1.5) or 0x200 (PSS)");
  }
  return flags;
}

std::string CGuid(const Guid& guid) {
  const auto& b = guid.bytes;
  char text[160];
  std::snprintf(text, sizeof text,
                "{ 0x%02X%02X%02X%02X, 0x%02X%02X, 0x%02X%02X, { 0x%02X, 0x%02X, 0x%02X, 0x%02X, "
                "0x%02X, 0x%02X, 0x%02X, 0x%02X } }",
                b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12],
                b[13], b[14], b[15]);
  return text;
}

std::string CBytes(const uint8_t* data, size_t length, const char* indent) {
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    if (i % 12 == 0) text += indent;
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02X,", data[i]);
    text += byte;
    text += (i % 12 == 11 || i + 1 == length) ? "\n" : " ";
  }
  return text;
}

int RunKeyExport(const KeyExportArgs& args, Sink& sink) {
  RequireOutputPath(args.output);
  if (args.format != "raw" && args.format != "c" && args.format != "ffs") {
    throw ToolError("--format " + args.format + ": must be raw, c or ffs");
  }
  if (args.symbol && args.format != "c") throw ToolError("--symbol applies to --format c only");
  if (args.name && args.format != "ffs") throw ToolError("--name applies to --format ffs only");
  const uint32_t flags = FlagsOption(args.flags, sink);
  const std::string symbol = args.symbol.value_or("mPlatformKey");
  const Bytes key = KeyBytesFromPem(args.pem);
  const std::string bits = "RSA-" + std::to_string(key.size() / 2 * 8);
  char flags_text[16];
  std::snprintf(flags_text, sizeof flags_text, "0x%X", flags);

  Bytes record;
  Guid name;
  std::string record_guid;
  std::string c_text;
  if (args.as == "key-directory") {
    if (!args.guid)
      throw ToolError("--as key-directory needs --guid (the key GUID that entries name)");
    if (args.entry) throw ToolError("--entry applies to --as key-set-record only");
    const Guid guid = GuidOption("--guid", *args.guid);
    name = guid;
    record_guid = guid.ToString();
    record.assign(kKeyDescriptorSize, 0);
    PutU32(record, offsetof(KeyDescriptor, KeyData), kKeyDescriptorSize);  // the key follows
    PutU32(record, offsetof(KeyDescriptor, KeyLength), (uint32_t)key.size());
    PutU32(record, offsetof(KeyDescriptor, KeyFlags), flags);
    std::copy(guid.bytes.begin(), guid.bytes.end(),
              record.begin() + offsetof(KeyDescriptor, KeyGuid));
    record.insert(record.end(), key.begin(), key.end());
    c_text = "// Key directory key descriptor for key " + guid.ToString() + " (" + bits +
             ", flags " + flags_text +
             "), made by pkgtool key export.\n"
             "#include <PiPei.h>\n#include <Ppi/KeyDirectoryPpi.h>\n\n"
             "STATIC CONST UINT8 " +
             symbol + "Data[] = {\n" + CBytes(key.data(), key.size(), "  ") +
             "};\n\n"
             "CONST KEY_DIRECTORY_KEY_DESCRIPTOR " +
             symbol +
             " = {\n"
             "  " +
             symbol +
             "Data,\n"
             "  sizeof (" +
             symbol +
             "Data),\n"
             "  " +
             flags_text +
             ",\n"
             "  " +
             CGuid(guid) + "\n};\n";
  } else if (args.as == "key-set-record") {
    if (!args.entry)
      throw ToolError("--as key-set-record needs --entry (the entry GUID the key verifies)");
    if (args.guid) throw ToolError("--guid applies to --as key-directory only");
    const Guid entry = GuidOption("--entry", *args.entry);
    if (entry == Guid{}) throw ToolError("--entry: an all-zero entry GUID ends a key set");
    if (key.size() > kEntryKeyDataSize) {
      throw ToolError(args.pem, "a key-set record holds at most " +
                                    std::to_string(kEntryKeyDataSize) + " bytes of key (RSA-" +
                                    std::to_string(kEntryKeyDataSize / 2 * 8) + ")");
    }
    name = entry;
    record_guid = entry.ToString();
    record.assign(kKeySetRecordSize, 0);
    std::copy(entry.bytes.begin(), entry.bytes.end(),
              record.begin() + offsetof(EntryKeyRecord, EntryGuid));
    std::copy(key.begin(), key.end(), record.begin() + offsetof(EntryKeyRecord, KeyData));
    PutU32(record, offsetof(EntryKeyRecord, KeyLength), (uint32_t)key.size());
    PutU32(record, offsetof(EntryKeyRecord, KeyFlags), flags);
    c_text = "// Key-set record for entry " + entry.ToString() + " (" + bits + ", flags " +
             flags_text +
             "), made by pkgtool key export.\n"
             "#include <PiPei.h>\n#include <Ppi/EntryKeySetsPpi.h>\n\n"
             "CONST ENTRY_KEY_RECORD " +
             symbol +
             " = {\n"
             "  " +
             CGuid(entry) +
             ",\n"
             "  {\n" +
             CBytes(key.data(), key.size(), "    ") +
             "  },\n"
             "  " +
             std::to_string(key.size()) +
             ",\n"
             "  " +
             flags_text + "\n};\n";
  } else {
    throw ToolError("--as " + args.as + ": must be key-directory or key-set-record");
  }

  Bytes out;
  if (args.format == "raw") {
    out = record;
  } else if (args.format == "c") {
    out.assign(c_text.begin(), c_text.end());
  } else {
    if (args.name) name = GuidOption("--name", *args.name);
    EFI_GUID file_name;
    std::memcpy(&file_name, name.bytes.data(), sizeof file_name);
    out = fv::FileBytes({file_name, EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, record}}});
  }
  Progress("writing " + args.output);
  WriteFile(args.output, out);
  const KeyExportReport report{args.pem,      (int)(key.size() / 2 * 8),
                               flags_text,    args.as,
                               record_guid,   args.format,
                               record.size(), args.output,
                               out.size()};
  SendReport(sink, report, args.json);
  return 0;
}
}  // namespace

Command AddKeyExportCommand(CLI::App& program) {
  auto key = std::make_shared<KeyExportArgs>();
  CLI::App* key_command = program.add_subcommand("key", "Key records for platforms");
  key_command->require_subcommand(1);
  CLI::App* key_export =
      key_command->add_subcommand("export", "The bytes a platform embeds for one public key");
  key_export->add_option("PEM", key->pem, "RSA public (or private) key in PEM form")->required();
  key_export->add_option("--flags", key->flags, "KeyFlags word, e.g. 0x221 (SHA-256, PSS)")
      ->required();
  key_export->add_option("--guid", key->guid, "key GUID entries name (key-directory)");
  key_export->add_option("--as", key->as, "key-directory or key-set-record")->required();
  key_export->add_option("--entry", key->entry,
                         "entry GUID or name the key verifies (key-set-record)");
  key_export->add_option("--format", key->format, "raw, c or ffs")->capture_default_str();
  key_export->add_option("--name", key->name, "FFS file name (default: the key or entry GUID)");
  key_export->add_option("--symbol", key->symbol, "C: name of the record (default mPlatformKey)");
  key_export->add_option("-o,--output", key->output, "where the record goes")->required();
  key_export->add_flag("--json", key->json, "one JSON object");
  return {key_export, [key](Sink& sink) {
            sink.SetJson(key->json);
            return RunKeyExport(*key, sink);
          }};
}

}  // namespace pkgtool
