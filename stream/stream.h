// The object model every reader and writer shares: the four-slot stream
// interfaces, the stream status codes, the copy pump, circular lists and the
// byte fill.
#pragma once

#include <type_traits>

#include "support/types.h"

// Stream status codes. 0 is success.
using StreamStatus = u32;
inline constexpr StreamStatus SR_SUCCESS = 0;
inline constexpr StreamStatus SR_END_OF_STREAM = 1;
inline constexpr StreamStatus SR_INVALID_ARGUMENT = 1001;
inline constexpr StreamStatus SR_BUFFER_TOO_SMALL = 1002;
inline constexpr StreamStatus SR_ALREADY_OPEN = 1003;
inline constexpr StreamStatus SR_NOT_OPEN = 1004;
inline constexpr StreamStatus SR_UNSUPPORTED = 1005;
// 1006 is not used.
inline constexpr StreamStatus SR_READ_ERROR = 1007;
inline constexpr StreamStatus SR_WRITE_ERROR = 1008;
inline constexpr StreamStatus SR_OUT_OF_MEMORY = 1009;
inline constexpr StreamStatus SR_BAD_STATE = 1010;
inline constexpr StreamStatus SR_RANGE_ERROR = 1011;
inline constexpr StreamStatus SR_FORMAT_ERROR = 1012;
inline constexpr StreamStatus SR_NOT_FOUND = 1013;
inline constexpr StreamStatus SR_BAD_CONTAINER_STATE = 1014;

// A byte source: slots Release, Open, Read, Close.
//
// Open before Read or Close (a second Open answers SR_ALREADY_OPEN; Read and
// Close on a closed stream answer SR_NOT_OPEN). A Read that returns 0 has
// stored a count between 0 and length; the last bytes come with 0 and the end
// is reported by the next Read with SR_END_OF_STREAM and nothing delivered.
// With any nonzero status the count is not to be used.
class ReadStream {
 public:
  virtual void Release() = 0;
  virtual StreamStatus Open(const char* name) = 0;
  virtual StreamStatus Read(void* buffer, u32 length, u32* count) = 0;
  virtual StreamStatus Close() = 0;

 protected:
  ~ReadStream() = default;
};

// A byte sink: slots Release, Open, Write, Close. A Write that returns 0 has
// taken all length bytes.
class WriteStream {
 public:
  virtual void Release() = 0;
  virtual StreamStatus Open(const char* name) = 0;
  virtual StreamStatus Write(const void* data, u32 length) = 0;
  virtual StreamStatus Close() = 0;

 protected:
  ~WriteStream() = default;
};

// Moves the open source into the open destination through buffer, chunk size
// bytes at a time. Returns 0 when the source reached its end and every piece
// was written; otherwise the first failing status of either side.
StreamStatus PumpStream(WriteStream* destination, ReadStream* source, void* buffer, u32 chunk_size);

// Circular doubly linked list links. An empty list is a head that points to
// itself; a node outside any list is a ring of its own.
struct ListNode {
  ListNode* next;
  ListNode* previous;
};

void ListInit(ListNode* node);
// Joins the ring of a with the ring of b. A lone node as a and a head as b
// appends the node at the tail; a head as a and a lone node as b inserts it at
// the front. Returns b.
ListNode* ListSplice(ListNode* a, ListNode* b);
// Takes node out of its ring; node's own links are left as they were.
void ListUnlink(ListNode* node);

// Sets count bytes to the low 8 bits of value and returns destination.
void* FillBytes(void* destination, u32 value, u32 count);

// Takes any arguments and does nothing.
template <class... Args>
inline void NoOp(Args...) {}

// Reaches the object that embeds member, given the member's address and its
// distance from the start of the object, offsetof(Owner, field). Owners are of
// standard layout, for which offsetof is defined; an object with virtual
// functions keeps a pointer to itself in the member instead.
template <class Owner, class Member>
Owner* OwnerOf(Member* member, uptr distance) {
  static_assert(std::is_standard_layout_v<Owner>);
  return reinterpret_cast<Owner*>(reinterpret_cast<uptr>(member) - distance);
}
