/*
 * Reads inputs whole into memory or maps them, and writes outputs so that the target name changes
 * from old to new content in one step. Both ways of reading start in OpenInput, which hands over
 * an open descriptor that its caller must close. WriteFile checks the target, fills a temporary
 * file beside it and renames that over the target. Meanwhile g_temporary and g_temporary_set tell
 * the signal handler which file to remove, so there is room for one output at a time.
 */
#include "tools/pkgtool/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pkgtool {

namespace fs = std::filesystem;

namespace {

std::string Reason(int error) { return std::strerror(error); }

// Reads exactly size bytes (or to the end when size is unknown) from fd.
void ReadAll(int fd, const fs::path& path, Bytes& bytes, bool known_size) {
  size_t at = 0;
  while (true) {
    // With no size known, the buffer starts at 65536 bytes and doubles when full: 100000 bytes
    // from a pipe need 131072, and the last resize cuts that back to 100000.
    if (!known_size && at == bytes.size()) {
      if (bytes.size() > bytes.max_size() / 2) throw ToolError(path, "too large to read");
      bytes.resize(bytes.empty() ? 65536 : bytes.size() * 2);
    }
    if (known_size && at == bytes.size()) break;
    const ssize_t n = read(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ToolError(path, "cannot be read: " + Reason(errno));
    // Input that ends before the expected size, as when the file shrank after fstat, is no error;
    // the result is just shorter.
    if (n == 0) break;
    at += (size_t)n;
  }
  bytes.resize(at);
}

// Opens path for reading (or takes standard input) and checks what it is.
int OpenInput(const fs::path& path, struct stat* info) {
  // dup gives a descriptor of its own, so the caller's close leaves standard input open.
  const int fd = IsStandardStream(path) ? dup(STDIN_FILENO) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ToolError(path, "cannot be read: " + Reason(errno));
  if (fstat(fd, info) != 0) {
    const int error = errno;
    close(fd);
    throw ToolError(path, "cannot be read: " + Reason(error));
  }
  if (S_ISDIR(info->st_mode)) {
    close(fd);
    throw ToolError(path, "is a directory, not a file");
  }
  // Keeps the later casts of st_size to size_t exact: where size_t has 32 bits, the limit is
  // 2147483647 bytes.
  if (S_ISREG(info->st_mode) && (uint64_t)info->st_size > (uint64_t)SIZE_MAX / 2) {
    close(fd);
    throw ToolError(path, "is " + std::to_string((uint64_t)info->st_size) + " bytes, more than pkgtool can read");
  }
  return fd;
}

}  // namespace

bool IsStandardStream(const fs::path& path) { return path == "-"; }

Bytes ReadFile(const fs::path& path) {
  struct stat info;
  const int fd = OpenInput(path, &info);
  Bytes bytes;
  try {
    const bool known = S_ISREG(info.st_mode);
    if (known) {
      try {
        bytes.resize((size_t)info.st_size);
      } catch (const std::exception&) {
        throw ToolError(path, "is " + std::to_string((uint64_t)info.st_size) + " bytes: no memory to read it");
      }
    }
    ReadAll(fd, path, bytes, known);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  return bytes;
}

InputFile::InputFile(const fs::path& path) {
  struct stat info;
  const int fd = OpenInput(path, &info);
  // mmap refuses a length of zero, so an empty file takes the read path below, as do pipes and a
  // failed mapping.
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    void* at = mmap(nullptr, (size_t)info.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at != MAP_FAILED) {
      close(fd);
      mapping_ = at;
      data_ = static_cast<const uint8_t*>(at);
      size_ = (size_t)info.st_size;
      return;
    }
  }
  close(fd);
  // Opens the input a second time; nothing was read from the first descriptor, so no standard
  // input is lost.
  bytes_ = ReadFile(path);
  data_ = bytes_.data();
  size_ = bytes_.size();
}

InputFile::~InputFile() {
  if (mapping_ != nullptr) munmap(mapping_, size_);
}

void RequireOutputPath(const fs::path& path) {
  if (IsStandardStream(path)) return;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (!error && status.type() != fs::file_type::not_found && status.type() != fs::file_type::regular) {
    throw ToolError(path, "is not a plain file (a symlink, folder or special file); pkgtool writes plain files only");
  }
  // A bare name such as out.bin has an empty parent path; made absolute, its parent is the current
  // folder.
  const fs::path folder = fs::absolute(path).parent_path();
  if (!fs::is_directory(folder, error)) throw ToolError(path, "cannot be written: no folder " + folder.string());
}

namespace {

// The temporary output file being written, removed by SIGINT and SIGTERM.
// A plain array, so that the handler reads no object that may be changing.
char g_temporary[4096];
volatile sig_atomic_t g_temporary_set = 0;

// Raising the signal again with its default action ends the process as if it had not been caught.
void RemoveTemporaryAndExit(int signal_number) {
  if (g_temporary_set) unlink(g_temporary);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// Does nothing when *written is already false, so the errno of an earlier failed fchmod is still
// there for the message.
void WriteAllTo(int fd, const uint8_t* data, size_t size, bool* written) {
  for (size_t at = 0; *written && at < size;) {
    const ssize_t n = write(fd, data + at, size - at);
    if (n < 0 && errno == EINTR) continue;
    *written = n > 0;
    if (*written) at += (size_t)n;
  }
}

}  // namespace

void WriteFile(const fs::path& path, const uint8_t* data, size_t size) {
  if (IsStandardStream(path)) {
    // Text already buffered by stdio must come out before these bytes, which bypass that buffer.
    std::fflush(stdout);
    bool written = true;
    WriteAllTo(STDOUT_FILENO, data, size, &written);
    if (!written) throw ToolError("standard output: write error: " + Reason(errno));
    return;
  }
  RequireOutputPath(path);
  // A fresh name made with O_EXCL, so that nothing already there (a link
  // planted under the temporary name) is written through.
  std::string pattern = path.string() + ".pkgtool-XXXXXX";
  if (pattern.size() >= sizeof g_temporary) throw ToolError(path, "cannot be written: the name is too long");
  std::signal(SIGINT, RemoveTemporaryAndExit);
  std::signal(SIGTERM, RemoveTemporaryAndExit);
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw ToolError(path, "cannot be written: " + Reason(errno));
  // The name is complete before the flag goes up, so the handler does not unlink a half-copied
  // path.
  std::memcpy(g_temporary, pattern.c_str(), pattern.size() + 1);
  g_temporary_set = 1;
  const fs::path temporary = pattern;
  auto fail = [&](const std::string& what) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    g_temporary_set = 0;
    throw ToolError(path, what);
  };
  // The mode a new file gets (mkstemp makes 0600): 0666 less the umask, or
  // the mode of the plain file being replaced.
  struct stat existing;
  mode_t mode;
  if (lstat(path.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  } else {
    // umask can be read only by setting it, so it is put back at once; a mask of 022 gives 0666 &
    // ~022 = 0644.
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  bool written = fchmod(fd, mode) == 0;
  WriteAllTo(fd, data, size, &written);
  int error = written ? 0 : errno;
  if (close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) fail("write error: " + Reason(error));
  if (rename(temporary.c_str(), path.c_str()) != 0) fail("cannot be written: " + Reason(errno));
  g_temporary_set = 0;
}

}  // namespace pkgtool
