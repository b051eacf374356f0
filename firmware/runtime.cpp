// What the compiler may call on its own in freestanding code: the four memory
// routines (struct copies and clears, large initialisers) and the handler that
// abstract classes' tables point their pure slots at. zlib's inflate uses
// memcpy for its window as well. 64-bit division comes from libgcc.
//
// These must not be compiled into calls to themselves: the firmware build uses
// -fno-builtin and -fno-tree-loop-distribute-patterns for every source.
#include <cstddef>
#include <cstdint>

namespace {

// A 32-bit word that may alias any object.
typedef uint32_t Word __attribute__((may_alias));

}  // namespace

extern "C" {

// The string moves copy whatever the alignment (IA-32 allows unaligned
// words), four bytes a step and then the rest; the direction flag is clear
// at every call, as the calling convention requires. zlib's window copies
// go through here.
void* memcpy(void* destination, const void* source, size_t length) {
  void* to = destination;
  size_t words = length / 4;
  size_t rest = length % 4;
  asm volatile("rep movsl" : "+D"(to), "+S"(source), "+c"(words) : : "memory");
  asm volatile("rep movsb" : "+D"(to), "+S"(source), "+c"(rest) : : "memory");
  return destination;
}

void* memmove(void* destination, const void* source, size_t length) {
  unsigned char* to = static_cast<unsigned char*>(destination);
  const unsigned char* from = static_cast<const unsigned char*>(source);
  // A destination below the source, or past its end, can be filled forwards.
  if (to <= from || reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from) >= length) {
    return memcpy(destination, source, length);
  }
  while (length-- != 0) to[length] = from[length];
  return destination;
}

void* memset(void* destination, int value, size_t length) {
  unsigned char* to = static_cast<unsigned char*>(destination);
  unsigned char byte = static_cast<unsigned char>(value);
  if ((reinterpret_cast<uintptr_t>(to) & 3u) == 0) {
    Word word = byte * 0x01010101u;
    for (; length >= 4; length -= 4, to += 4) *reinterpret_cast<Word*>(to) = word;
  }
  while (length-- != 0) *to++ = byte;
  return destination;
}

int memcmp(const void* first, const void* second, size_t length) {
  const unsigned char* a = static_cast<const unsigned char*>(first);
  const unsigned char* b = static_cast<const unsigned char*>(second);
  for (size_t i = 0; i < length; ++i) {
    if (a[i] != b[i]) return a[i] - b[i];
  }
  return 0;
}

// Reached only through a slot of an object whose construction did not finish,
// which the module never does. There is no one to report to in PEI: stop here
// so the fault is visible under a debugger instead of running on.
[[noreturn]] void __cxa_pure_virtual() {
  for (;;) asm volatile("" ::: "memory");
}

}  // extern "C"
