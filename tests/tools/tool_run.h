// Helpers for the tests that run the built pkgtool: files in and out, a
// shell-quoted command line, and the run of one pkgtool command with its
// standard output and error captured.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/pkgwriter/pkgwriter.h"

namespace tool_run {

using pkgwriter::Bytes;

struct ToolRun {
  int exit = -1;
  std::string out, err;
};

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline Bytes ReadBytes(const std::filesystem::path& p) {
  const std::string s = ReadText(p);
  return Bytes(s.begin(), s.end());
}

inline void WriteBytes(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write((const char*)b.data(), (std::streamsize)b.size());
}

// Bytes that look random, the same for the same seed.
inline Bytes Pattern(size_t size, uint32_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245 + 12345;
    b[i] = (uint8_t)(seed >> 16);
  }
  return b;
}

// Runs the built pkgtool with args (env: assignments put before it), its
// output captured in dir/stdout and dir/stderr.
inline ToolRun RunPkgtool(const std::filesystem::path& dir, const std::vector<std::string>& args,
                          const std::string& env = "") {
  std::string command = env + " " + Quote(PKGTOOL_PATH);
  for (const auto& a : args) command += " " + Quote(a);
  command += " >" + Quote((dir / "stdout").string()) + " 2>" + Quote((dir / "stderr").string());
  ToolRun run;
  const int status = std::system(command.c_str());
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadText(dir / "stdout");
  run.err = ReadText(dir / "stderr");
  return run;
}

}  // namespace tool_run
