// Module-like code that calls the C library: the module-imports check must
// reject it (zlib's malloc is the image's, not module code's). The unused
// function hides its call from the linker behind section garbage collection.
#include <cstddef>

extern "C" size_t strlen(const char* text);
extern "C" void* malloc(size_t size);

size_t UnusedLength(const char* text) { return strlen(text); }
void* TakesZlibMemory(size_t size) { return malloc(size); }
