// Little helpers the writer's sources share; not part of the public API.
#pragma once

#include <limits>
#include <stdexcept>

#include "tools/pkgwriter/pkgwriter.h"

namespace pkgwriter::detail {

inline void AppendU16(Bytes& out, uint16_t value) {
  out.push_back((uint8_t)value);
  out.push_back((uint8_t)(value >> 8));
}

inline void AppendU32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back((uint8_t)(value >> (8 * i)));
}

inline void PutU32(Bytes& out, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.at(offset + i) = (uint8_t)(value >> (8 * i));
}

template <size_t N>
void Append(Bytes& out, const std::array<uint8_t, N>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void Append(Bytes& out, const Bytes& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A length that the formats store as u32.
inline uint32_t StoredSize(size_t size, const char* what) {
  if (size > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(std::string(what) + " is larger than a u32 can count");
  }
  return (uint32_t)size;
}

}  // namespace pkgwriter::detail
