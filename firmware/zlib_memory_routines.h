/* The image's own memory routines (firmware/runtime.cpp), declared for
   zlib's inflate, which is compiled without the C library's headers. */
#ifndef ZLIB_MEMORY_ROUTINES_H
#define ZLIB_MEMORY_ROUTINES_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void* memcpy(void* destination, const void* source, size_t length);
void* memset(void* destination, int value, size_t length);
int memcmp(const void* first, const void* second, size_t length);
#ifdef __cplusplus
}
#endif
#endif
