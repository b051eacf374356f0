/*
 * Moves bytes between streams through a caller's buffer, relinks circular lists by pointer stores
 * alone, and fills memory; nothing here allocates or keeps state.
 */
#include "stream/stream.h"

StreamStatus PumpStream(WriteStream* destination, ReadStream* source, void* buffer,
                        u32 chunk_size) {
  StreamStatus status;
  for (;;) {
    u32 count = 0;
    status = source->Read(buffer, chunk_size, &count);
    if (status != SR_SUCCESS) break;
    // A successful read of 0 bytes becomes an empty write and the loop goes on; only a nonzero
    // status ends it.
    status = destination->Write(buffer, count);
    if (status != SR_SUCCESS) break;
  }
  return status == SR_END_OF_STREAM ? SR_SUCCESS : status;
}

void ListInit(ListNode* node) {
  node->next = node;
  node->previous = node;
}

ListNode* ListSplice(ListNode* a, ListNode* b) {
  // Both old neighbours are relinked before a->next and b->previous, the links that lead to them,
  // are overwritten. If a and b already share a ring, these stores split it.
  a->next->previous = b->previous;
  b->previous->next = a->next;
  a->next = b;
  b->previous = a;
  return b;
}

void ListUnlink(ListNode* node) {
  node->previous->next = node->next;
  node->next->previous = node->previous;
}

void* FillBytes(void* destination, u32 value, u32 count) {
  u8* bytes = static_cast<u8*>(destination);
  u8 byte = (u8)value;
  u32 word = (u32)byte * 0x01010101u;
  u32 words = count / 4;
  for (u32 i = 0; i < words; ++i) {
    // Byte-wise stores of the word keep this free of alignment assumptions.
    bytes[0] = (u8)word;
    bytes[1] = (u8)(word >> 8);
    bytes[2] = (u8)(word >> 16);
    bytes[3] = (u8)(word >> 24);
    bytes += 4;
  }
  for (u32 i = 0; i < count % 4; ++i) *bytes++ = byte;
  return destination;
}
