// The input of the pkgtool build and platform-file fuzzers: a JSON text and
// the files it names, separated by lines "@@" (kFileSeparator): the first
// part is written as "main.json", the next ones as "f1", "f2", ... into a
// folder of the process's own (files of an earlier input with higher numbers
// are removed), which is removed at exit. The folder lies in memory
// (ScratchRoot) where the machine has such a file system: truncating and
// rewriting files on a disk cost more than the tool's own work.
// A text that names anything outside that folder (a '/' or "..", which
// could make the tool read a device or a large file) is passed over.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/common/fuzz_check.h"

namespace tool_input {

inline constexpr std::string_view kFileSeparator = "\n@@\n";

namespace detail {
// A plain array, so the name outlives the static destructors that run
// before the exit handler.
inline char folder[96];
inline void RemoveFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
}  // namespace detail

// Where the fuzzers write their files: /dev/shm when it is there (memory),
// else the temporary folder.
inline std::filesystem::path ScratchRoot() {
  std::error_code ignored;
  if (std::filesystem::is_directory("/dev/shm", ignored) && access("/dev/shm", W_OK) == 0)
    return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

inline std::filesystem::path Folder(const char* fuzzer) {
  if (detail::folder[0] == 0) {
    std::snprintf(detail::folder, sizeof detail::folder, "%s/%s.%ld", ScratchRoot().c_str(), fuzzer,
                  (long)getpid());
    std::atexit(detail::RemoveFolder);
  }
  return detail::folder;
}

// Writes the parts; returns the path of the JSON text, or an empty path when
// the input is passed over.
inline std::filesystem::path WriteParts(const char* fuzzer, const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t first_end = std::min(input.find(kFileSeparator), input.size());
  const std::string_view text = input.substr(0, first_end);
  if (text.find('/') != std::string_view::npos || text.find("..") != std::string_view::npos)
    return {};
  const std::filesystem::path folder = Folder(fuzzer);
  static int written = -1;  // files written for the last input
  if (written < 0) std::filesystem::create_directories(folder);
  size_t at = 0;
  int n = 0;
  for (; at <= input.size(); ++n) {
    const size_t end = std::min(input.find(kFileSeparator, at), input.size());
    const std::filesystem::path path =
        folder / (n == 0 ? std::string("main.json") : "f" + std::to_string(n));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(input.data() + at, (std::streamsize)(end - at));
    FUZZ_CHECK(out.good());
    at = end + kFileSeparator.size();
  }
  for (int stale = n; stale < written; ++stale) {
    std::filesystem::remove(folder / ("f" + std::to_string(stale)));
  }
  written = n;
  return folder / "main.json";
}

}  // namespace tool_input
