#include "tools/pkgtool/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace pkgtool {

namespace fs = std::filesystem;

Bytes ReadFile(const fs::path& path) {
  std::error_code error;
  if (fs::is_directory(path, error)) throw ToolError(path, "is a directory, not a file");
  std::ifstream file(path, std::ios::binary);
  if (!file) throw ToolError(path, "cannot be read");
  Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw ToolError(path, "read error");
  return bytes;
}

void RequireOutputPath(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (!error && status.type() != fs::file_type::not_found && status.type() != fs::file_type::regular) {
    throw ToolError(path, "is not a plain file (a symlink, folder or special file); pkgtool writes plain files only");
  }
  const fs::path folder = fs::absolute(path).parent_path();
  if (!fs::is_directory(folder, error)) throw ToolError(path, "cannot be written: no folder " + folder.string());
}

void WriteFile(const fs::path& path, const Bytes& bytes) {
  RequireOutputPath(path);
  // A fresh name made with O_EXCL, so that nothing already there (a link
  // planted under the temporary name) is written through.
  std::string pattern = path.string() + ".pkgtool-XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw ToolError(path, std::string("cannot be written: ") + std::strerror(errno));
  const fs::path temporary = pattern;
  auto fail = [&](const std::string& what) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw ToolError(path, what);
  };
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
  for (size_t at = 0; written && at < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) at += (size_t)n;
  }
  if (close(fd) != 0) written = false;
  if (!written) fail("write error");
  std::error_code error;
  fs::rename(temporary, path, error);
  if (error) fail("cannot be written");
}

}  // namespace pkgtool
