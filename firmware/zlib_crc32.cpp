// inflate refers to zlib's crc32 for the gzip wrapper, which the module never
// asks for (it inflates the zlib format only). The module's own CRC serves
// that reference, so zlib's tables and code for it stay out of the image.
#include "decode/crc32.h"

extern "C" unsigned long crc32(unsigned long crc, const unsigned char* buffer, unsigned int length) {
  return Crc32Continue((u32)crc, buffer, length);
}
