// The vector files of tests/vectors (TEST_VECTORS_DIR, set by CMake).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

// The path of a vector file, relative to the vectors folder, e.g. "sha/sha-vectors.json".
inline std::string VectorPath(const std::string& relative) {
  return std::string(TEST_VECTORS_DIR) + "/" + relative;
}

// One JSON vector file. A missing or unreadable file fails the calling test
// with the file's path and gives an empty object.
inline nlohmann::json LoadVectorFile(const std::string& relative) {
  const std::string path = VectorPath(relative);
  std::ifstream file(path);
  if (!file) {
    ADD_FAILURE() << "test vector file " << path << " is missing or unreadable";
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(file);
}
