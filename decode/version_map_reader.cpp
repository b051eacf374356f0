#include "decode/version_map_reader.h"

#include "entry/memory_services.h"
#include "support/bytes.h"
#include "support/fault_point.h"

namespace {

const MemoryServices* gVersionMapMemory = nullptr;

// Allocation of an entry with a name of n characters: the fixed fields and
// n + 1 characters.
constexpr u32 kEntryFixedSize = 52;
static_assert(sizeof(VersionMapEntry) == kEntryFixedSize);
static_assert(offsetof(VersionMapEntry, name) == kEntryFixedSize - 2);

u16 ReadU16(const u8* p) { return (u16)(p[0] | (p[1] << 8)); }

constexpr bool IsVersionTypeCharacter(u8 c) {
  switch (c) {
    case ' ':
    case '2':
    case '3':
    case '4':
    case '5':
    case 'A':
    case 'C':
    case 'H':
    case 'N':
    case 'X':
    case 'h':
    case 'x':
      return true;
    default:
      return false;
  }
}

// The switch accepts exactly the characters of kVersionTypeCharacters.
constexpr bool SwitchMatchesTheList() {
  for (u32 c = 0; c < 256; ++c) {
    bool listed = false;
    for (char t : kVersionTypeCharacters) listed = listed || (t != 0 && (u8)t == c);
    if (listed != IsVersionTypeCharacter((u8)c)) return false;
  }
  return true;
}
static_assert(SwitchMatchesTheList());

class VersionMapReaderObject final : public VersionMapReader {
 public:
  explicit VersionMapReaderObject(ReadStream* source) : source_(source) { ListInit(&entries_); }

  StreamStatus Open(const char* name) override {
    if (open_) return SR_ALREADY_OPEN;
    StreamStatus status = source_->Open(name);
    if (status != SR_SUCCESS) return status;
    open_ = 1;
    current_ = nullptr;
    status = ParseMap();
    if (status == SR_SUCCESS) return SR_SUCCESS;
    Close();
    return status;
  }

  StreamStatus Close() override {
    if (!open_) return SR_NOT_OPEN;
    while (entries_.next != &entries_) {
      current_ = EntryOf(entries_.next);
      ListUnlink(&current_->link);
      gVersionMapMemory->Free(current_);
    }
    // No entry survives the close, so none can stay current.
    current_ = nullptr;
    open_ = 0;
    return source_->Close();
  }

  StreamStatus FindEntry(const EFI_GUID* guid) override {
    if (!open_) return SR_NOT_OPEN;
    for (ListNode* node = entries_.next; node != &entries_; node = node->next) {
      VersionMapEntry* entry = EntryOf(node);
      if (gVersionMapMemory->Compare(&entry->guid, guid, sizeof(EFI_GUID)) == 0) {
        current_ = entry;
        return SR_SUCCESS;
      }
    }
    current_ = nullptr;
    return SR_NOT_FOUND;
  }

  StreamStatus FirstEntry() override {
    if (!open_) return SR_NOT_OPEN;
    if (FaultPointFails(FaultPoint::kQuery)) return SR_NOT_FOUND;
    if (entries_.next == &entries_) {
      current_ = nullptr;
      return SR_NOT_FOUND;
    }
    current_ = EntryOf(entries_.next);
    return SR_SUCCESS;
  }

  StreamStatus NextEntry() override {
    if (!open_) return SR_NOT_OPEN;
    if (current_ == nullptr) return SR_NOT_FOUND;
    if (current_->link.next == &entries_) {
      current_ = nullptr;
      return SR_NOT_FOUND;
    }
    current_ = EntryOf(current_->link.next);
    return SR_SUCCESS;
  }

  StreamStatus GetEntryInfo(EFI_GUID* guid, u8* version_type, u16* version, u32* name_length,
                            u32 name_size, char* name) override {
    if (!open_) return SR_NOT_OPEN;
    if (current_ == nullptr) return SR_NOT_FOUND;
    if (FaultPointFails(FaultPoint::kQuery)) return SR_NOT_FOUND;
    const MemoryServices* memory = gVersionMapMemory;
    if (guid != nullptr) memory->Copy(guid, &current_->guid, sizeof(EFI_GUID));
    if (version_type != nullptr) memory->Copy(version_type, current_->version_type, 4);
    if (version != nullptr) memory->Copy(version, current_->version, 8);
    if (name_length != nullptr) *name_length = current_->name_length;
    if (name == nullptr) return SR_SUCCESS;
    u32 length = current_->name_length;
    if (name_size <= length) return SR_BUFFER_TOO_SMALL;
    const u16* characters = current_->name;
    for (u32 i = 0; i < length; ++i) name[i] = (char)(u8)characters[i];
    name[length] = 0;
    return SR_SUCCESS;
  }

 private:
  static VersionMapEntry* EntryOf(ListNode* node) {
    return OwnerOf<VersionMapEntry>(node, offsetof(VersionMapEntry, link));
  }

  // Reads the whole source through a window of kVersionMapWindowSize bytes,
  // one record at a time from the window's start, refilling the window after
  // each record.
  StreamStatus ParseMap() {
    const MemoryServices* memory = gVersionMapMemory;
    u8* window = static_cast<u8*>(memory->Allocate(kVersionMapWindowSize));
    if (window == nullptr) return SR_OUT_OF_MEMORY;

    u32 held = 0;
    u32 count = 0;
    StreamStatus remembered = source_->Read(window, kVersionMapWindowSize, &count);
    if (remembered == SR_SUCCESS) held = Received(count, kVersionMapWindowSize);

    u32 made = 0;
    StreamStatus failure = SR_SUCCESS;
    while (held != 0) {
      u32 used = 0;
      failure = TakeRecord(window, held, &used);
      if (failure != SR_SUCCESS) break;
      ++made;
      held -= used;
      CopyBytes(window, window + used, held);
      u32 room = kVersionMapWindowSize - held;
      StreamStatus status = source_->Read(window + held, room, &count);
      if (status == SR_SUCCESS) {
        held += Received(count, room);
        remembered = SR_SUCCESS;
      } else if (status == SR_END_OF_STREAM) {
        remembered = SR_SUCCESS;
      } else {
        remembered = status;
      }
    }

    memory->Free(window);
    if (failure != SR_SUCCESS) return failure;
    if (remembered == SR_SUCCESS && made == 0) return SR_FORMAT_ERROR;
    return remembered;
  }

  // A source never delivers more than it was asked for; a count above that
  // is held to the request so that the window cannot be overrun.
  static u32 Received(u32 count, u32 requested) { return count < requested ? count : requested; }

  // Parses the record at the start of the held bytes and appends its entry;
  // stores the record's length in used. SR_OUT_OF_MEMORY for a record that
  // is cut short or carries a character outside the version-type set, and
  // for an entry that cannot be allocated.
  StreamStatus TakeRecord(const u8* record, u32 held, u32* used) {
    if (held < kVersionMapRecordFixedSize) return SR_OUT_OF_MEMORY;
    for (u32 i = 0; i < 4; ++i) {
      if (!IsVersionTypeCharacter(record[28 + i])) return SR_OUT_OF_MEMORY;
    }
    u32 length = ReadU16(record + 32);

    // The name ends after length characters and one more, or at an early
    // zero character; every character must lie in the held bytes.
    u32 at = kVersionMapRecordFixedSize;
    u32 kept = 0;  // characters before an early zero, or all length of them
    bool ended_early = false;
    while (kept < length) {
      if (held - at < 2) return SR_OUT_OF_MEMORY;
      u16 c = ReadU16(record + at);
      at += 2;
      if (c == 0) {
        ended_early = true;
        break;
      }
      ++kept;
    }
    if (!ended_early) {
      if (held - at < 2) return SR_OUT_OF_MEMORY;
      at += 2;
    }

    u32 size = kEntryFixedSize + 2 * length;
    auto* entry = static_cast<VersionMapEntry*>(gVersionMapMemory->Allocate(size));
    if (entry == nullptr) return SR_OUT_OF_MEMORY;
    entry->tag = MakeTag("VMaE");
    ListInit(&entry->link);
    entry->size = size;
    entry->header_version = ReadU32(record);
    gVersionMapMemory->Copy(&entry->guid, record + 4, sizeof(EFI_GUID));
    for (u32 i = 0; i < 4; ++i) entry->version[i] = ReadU16(record + 20 + 2 * i);
    for (u32 i = 0; i < 4; ++i) entry->version_type[i] = record[28 + i];
    entry->name_length = (u16)length;
    u16* name = entry->name;
    for (u32 i = 0; i <= length; ++i) {
      name[i] = i < kept ? ReadU16(record + kVersionMapRecordFixedSize + 2 * i) : 0;
    }
    ListSplice(&entry->link, &entries_);
    *used = at;
    return SR_SUCCESS;
  }

  u32 tag_ = MakeTag("VMaR");
  ListNode entries_;
  ReadStream* source_;
  VersionMapEntry* current_ = nullptr;
  u8 open_ = 0;
};

}  // namespace

VersionMapReader* CreateVersionMapReader(ReadStream* source) {
  if (gVersionMapMemory == nullptr) gVersionMapMemory = GetMemoryServices();
  return CreateObject<VersionMapReaderObject>(gVersionMapMemory, source);
}
