// A reading stream that inflates a zlib-format byte stream (two-byte header,
// deflate data, Adler-32 trailer) read from another stream, its source.
//
// Open passes its name to the source's Open; Close closes the source; Release
// closes an open stream (and so its source) and destroys it, but never
// releases the source. Each Read fills the caller's buffer completely unless
// the data ends: the last bytes come with 0 and the next Read answers
// SR_END_OF_STREAM. A source that ends before the zlib trailer ends the
// output the same way. Corrupt data, a wrong trailer, a preset-dictionary
// header, a source Read that delivers nothing with 0, and zlib's own failures
// answer SR_BAD_STATE.
#pragma once

#include "stream/stream.h"

// Creates a closed stream over source; null when source is null or memory
// runs out. The source must outlive the stream.
ReadStream* CreateDecompressStream(ReadStream* source);
