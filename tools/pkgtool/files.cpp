#include "tools/pkgtool/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tools/pkgtool/report_output.h"

namespace pkgtool {

namespace fs = std::filesystem;

namespace {

std::string Reason(int error) { return std::strerror(error); }

// Reads exactly size bytes (or to the end when size is unknown, at most
// limit) from fd.
void ReadAll(int fd, const fs::path& path, Bytes& bytes, bool known_size, uint64_t limit) {
  size_t at = 0;
  while (true) {
    if (!known_size && at == bytes.size()) {
      if (at > limit)
        throw ToolError(path, "holds more than " + std::to_string(limit) +
                                  " bytes, more than pkgtool can read");
      const uint64_t grown =
          bytes.empty() ? 65536 : std::min<uint64_t>(2 * (uint64_t)bytes.size(), limit + 1);
      try {
        bytes.resize((size_t)grown);
      } catch (const std::bad_alloc&) {
        throw ToolError(path, "no memory to read more than " + std::to_string(at) + " bytes of it");
      }
    }
    if (known_size && at == bytes.size()) break;
    const ssize_t n = read(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ToolError(path, "cannot be read: " + Reason(errno));
    if (n == 0) break;
    at += (size_t)n;
  }
  bytes.resize(at);
}

// Opens path for reading (or takes standard input) and checks what it is.
// 64-bit sizes, so that a file past 2 GiB is measured rather than refused
// with EOVERFLOW.
int OpenInput(const fs::path& path, struct stat64* info, uint64_t limit) {
  const int fd = IsStandardStream(path) ? dup(STDIN_FILENO)
                                        : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  if (fd < 0) throw ToolError(path, "cannot be read: " + Reason(errno));
  if (fstat64(fd, info) != 0) {
    const int error = errno;
    close(fd);
    throw ToolError(path, "cannot be read: " + Reason(error));
  }
  if (S_ISDIR(info->st_mode)) {
    close(fd);
    throw ToolError(path, "is a directory, not a file");
  }
  if (S_ISREG(info->st_mode) && (uint64_t)info->st_size > limit) {
    close(fd);
    throw ToolError(path, "is " + std::to_string((uint64_t)info->st_size) +
                              " bytes, more than pkgtool can read");
  }
  return fd;
}

}  // namespace

bool IsStandardStream(const fs::path& path) { return path == "-"; }

Bytes ReadFile(const fs::path& path, uint64_t limit) {
  struct stat64 info;
  const int fd = OpenInput(path, &info, limit);
  Bytes bytes;
  try {
    const bool known = S_ISREG(info.st_mode);
    if (known) {
      try {
        bytes.resize((size_t)info.st_size);
      } catch (const std::exception&) {
        throw ToolError(
            path, "is " + std::to_string((uint64_t)info.st_size) + " bytes: no memory to read it");
      }
    }
    ReadAll(fd, path, bytes, known, limit);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  return bytes;
}

InputFile::InputFile(const fs::path& path) {
  struct stat64 info;
  const int fd = OpenInput(path, &info, kMaxInputSize);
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
  if (!error && status.type() != fs::file_type::not_found &&
      status.type() != fs::file_type::regular) {
    throw ToolError(
        path,
        "is not a plain file (a symlink, folder or special file); pkgtool writes plain files only");
  }
  const fs::path folder = fs::absolute(path).parent_path();
  if (!fs::is_directory(folder, error))
    throw ToolError(path, "cannot be written: no folder " + folder.string());
}

namespace {

// The temporary output files being written, removed by SIGINT and SIGTERM.
// Plain arrays, so that the handler reads no object that may be changing.
constexpr size_t kMaxTemporaries = 4;
char g_temporary[kMaxTemporaries][4096];
volatile sig_atomic_t g_temporaries = 0;

void RemoveTemporariesAndExit(int signal_number) {
  for (sig_atomic_t i = 0; i < g_temporaries; ++i) unlink(g_temporary[i]);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void RemoveTemporaries() {
  const sig_atomic_t count = g_temporaries;
  g_temporaries = 0;
  for (sig_atomic_t i = 0; i < count; ++i) unlink(g_temporary[i]);
}

void WriteAllTo(int fd, const uint8_t* data, size_t size, bool* written) {
  for (size_t at = 0; *written && at < size;) {
    const ssize_t n = write(fd, data + at, size - at);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    *written = n > 0;
    if (*written) at += (size_t)n;
  }
}

// Writes one output into a fresh temporary file beside it, kept in the
// next slot of g_temporary; a failure removes every temporary so far.
void WriteTemporary(const OutputFile& file) {
  const fs::path& path = file.path;
  // A fresh name made with O_EXCL, so that nothing already there (a link
  // planted under the temporary name) is written through.
  std::string pattern = path.string() + ".pkgtool-XXXXXX";
  auto fail = [&](const std::string& what) {
    RemoveTemporaries();
    throw ToolError(path, what);
  };
  if (pattern.size() >= sizeof g_temporary[0]) fail("cannot be written: the name is too long");
  // SIGINT and SIGTERM wait while the file is made and listed, so that an
  // interrupt never falls between the two and leaves the file unlisted.
  sigset_t interrupts, before;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  sigprocmask(SIG_BLOCK, &interrupts, &before);
  const int fd = mkstemp(pattern.data());
  const int make_error = errno;
  if (fd >= 0) {
    std::memcpy(g_temporary[g_temporaries], pattern.c_str(), pattern.size() + 1);
    g_temporaries = g_temporaries + 1;
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (fd < 0) fail("cannot be written: " + Reason(make_error));
  // The mode a new file gets (mkstemp makes 0600): 0666 less the umask, or
  // the mode of the plain file being replaced.
  struct stat existing;
  mode_t mode;
  if (lstat(path.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  bool written = fchmod(fd, mode) == 0;
  WriteAllTo(fd, file.data, file.size, &written);
  int error = written ? 0 : errno;
  if (close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) fail("write error: " + Reason(error));
}

}  // namespace

void WriteFile(const fs::path& path, const uint8_t* data, size_t size) {
  if (IsStandardStream(path)) {
    CurrentSink().WriteBytes(data, size);
    return;
  }
  WriteFiles({{path, data, size}});
}

void WriteFiles(const std::vector<OutputFile>& files) {
  if (files.size() > kMaxTemporaries)
    throw ToolError("internal error: too many outputs in one write");
  for (const OutputFile& file : files) RequireOutputPath(file.path);
  std::signal(SIGINT, RemoveTemporariesAndExit);
  std::signal(SIGTERM, RemoveTemporariesAndExit);
  for (const OutputFile& file : files) WriteTemporary(file);
  // Every output is written: only now does any take its name.
  for (size_t i = 0; i < files.size(); ++i) {
    if (rename(g_temporary[i], files[i].path.c_str()) != 0) {
      const int error = errno;
      RemoveTemporaries();
      throw ToolError(files[i].path, "cannot be written: " + Reason(error));
    }
  }
  g_temporaries = 0;
}

}  // namespace pkgtool
