// Benchmark input that compresses roughly like firmware: runs of filler
// between stretches of random bytes and repeated code-like blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

#include "tools/pkgwriter/pkgwriter.h"

inline pkgwriter::Bytes FirmwareLike(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  pkgwriter::Bytes image;
  image.reserve(size);
  while (image.size() < size) {
    size_t run = 256 + random() % 4096;
    switch (random() % 3) {
      case 0:
        image.insert(image.end(), run, 0xFF);
        break;
      case 1:
        for (size_t i = 0; i < run; ++i) image.push_back((uint8_t)random());
        break;
      default:
        for (size_t i = 0; i < run; ++i) image.push_back((uint8_t)(i * 31 + (i >> 5)));
        break;
    }
  }
  image.resize(size);
  return image;
}
