// Signing through a command: the program runs in a process group of its
// own, fed through pipes and watched with a deadline, so a signer that
// hangs (a token waiting for a PIN) is ended together with its children.
#include "tools/pkgwriter/sign_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

// Turns a request for one signature into a child process run and a checked result. SignWithCommand
// picks the bytes to sign, fills the placeholders in the arguments and hands them to RunCommand,
// which feeds the child, collects its two output streams and reaps it under a single deadline. The
// outcome then passes through checks in order: timeout, signal, exit status, signature length, and
// last the verification against the public key. Temporary files exist only when an argument asks
// for them, and they last until SignWithCommand returns or throws.
extern char** environ;

namespace pkgwriter {

namespace fs = std::filesystem;

namespace {

// More than any signature; a command that writes more is not a signer.
constexpr size_t kMaxOutput = 1u << 20;
// Standard error is kept for the message up to this much.
constexpr size_t kMaxErrorText = 16u << 10;

const char* DigestName(Digest digest) {
  switch (digest) {
    case Digest::kSha1:
      return "sha1";
    case Digest::kSha256:
      return "sha256";
    case Digest::kSha512:
      return "sha512";
  }
  return "";
}

// Owns one file descriptor, with -1 for none. Copying is deleted because two owners would close
// the same number twice, and the second close could hit a descriptor opened in between.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Close() { Reset(-1); }
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

void MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    throw SignCommandError(std::string("cannot make a pipe: ") + std::strerror(errno));
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
}

// A folder for the placeholder files, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "pkgtool-sign-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw SignCommandError(std::string("cannot make a temporary folder: ") +
                             std::strerror(errno));
    }
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteAll(const fs::path& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write((const char*)bytes.data(), (std::streamsize)bytes.size());
  if (!file) throw SignCommandError("cannot write " + path.string());
}

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// The process groups of the commands running now. SIGINT and SIGTERM end
// them as a timeout does (the whole group), then take the signal's
// earlier course, so that an interrupted pkgtool leaves no signer behind.
constexpr int kMaxRunning = 64;
std::atomic<pid_t> g_running[kMaxRunning];
struct sigaction g_previous_int, g_previous_term;
std::mutex g_handler_mutex;

void EndCommandsAndRaise(int signal_number) {
  for (auto& group : g_running) {
    const pid_t pid = group.load();
    if (pid > 0) kill(-pid, SIGKILL);
  }
  sigaction(signal_number, signal_number == SIGINT ? &g_previous_int : &g_previous_term, nullptr);
  raise(signal_number);
}

void InstallInterruptHandler() {
  const std::lock_guard<std::mutex> lock(g_handler_mutex);
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  if (current.sa_handler == EndCommandsAndRaise) return;
  struct sigaction end {};
  end.sa_handler = EndCommandsAndRaise;
  sigemptyset(&end.sa_mask);
  sigaction(SIGINT, &end, &g_previous_int);
  sigaction(SIGTERM, &end, &g_previous_term);
}

// Holds one running command's group in g_running while it runs.
class RunningGroup {
 public:
  explicit RunningGroup(pid_t pid) {
    for (auto& group : g_running) {
      pid_t empty = 0;
      if (group.compare_exchange_strong(empty, pid)) {
        slot_ = &group;
        return;
      }
    }
  }
  ~RunningGroup() {
    if (slot_ != nullptr) slot_->store(0);
  }
  RunningGroup(const RunningGroup&) = delete;
  RunningGroup& operator=(const RunningGroup&) = delete;

 private:
  std::atomic<pid_t>* slot_ = nullptr;
};

}  // namespace

CommandOutcome RunCommand(const std::vector<std::string>& argv, const Bytes& input,
                          int timeout_seconds) {
  InstallInterruptHandler();
  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  MakePipe(in_read, in_write);
  MakePipe(out_read, out_write);
  MakePipe(err_read, err_write);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so a timeout ends the command's children too;
  // SIGPIPE back to its default (pkgtool ignores it while it writes).
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) throw SignCommandError("cannot run " + argv[0] + ": " + std::strerror(spawned));
  const RunningGroup running(pid);
  in_read.Close();
  out_write.Close();
  err_write.Close();

  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  fcntl(in_write.get(), F_SETFL, O_NONBLOCK);

  CommandOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  size_t written = 0;
  if (input.empty()) in_write.Close();
  while (out_read.get() >= 0 || err_read.get() >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      break;
    }
    pollfd fds[3] = {
        {out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}, {in_write.get(), POLLOUT, 0}};
    if (poll(fds, 3, (int)left.count()) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) {
      const ssize_t n = write(in_write.get(), input.data() + written, input.size() - written);
      if (n > 0) written += (size_t)n;
      // A command that stops reading (EPIPE) gets no more input.
      if (n < 0 && errno != EAGAIN && errno != EINTR) in_write.Close();
      if (written == input.size()) in_write.Close();
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      uint8_t buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        (i == 0 ? out_read : err_read).Close();
        continue;
      }
      if (i == 0) {
        if (outcome.out.size() < kMaxOutput)
          outcome.out.insert(outcome.out.end(), buffer, buffer + n);
      } else if (outcome.err.size() < kMaxErrorText) {
        outcome.err.append((const char*)buffer, (size_t)n);
      }
    }
  }
  in_write.Close();
  sigaction(SIGPIPE, &previous, nullptr);
  // A command that closed its output may still be running: it keeps the
  // same deadline.
  while (!outcome.timed_out) {
    const pid_t done = waitpid(pid, &outcome.wait_status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return outcome;
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome.timed_out = true;
      break;
    }
    usleep(10000);
  }
  kill(-pid, SIGKILL);
  while (waitpid(pid, &outcome.wait_status, 0) < 0 && errno == EINTR) {}
  return outcome;
}

namespace {

// Trailing line breaks are cut first, so an output of nothing but newlines is reported as empty.
std::string WithStderr(std::string message, const std::string& err) {
  std::string text = err;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return message + " (nothing on its standard error)";
  return message + "; its standard error:\n" + text;
}

}  // namespace

Bytes SignWithCommand(const SignCommand& command, EVP_PKEY* public_key, const Bytes& data,
                      const SignOptions& options) {
  if (command.argv.empty() || command.argv[0].empty())
    throw std::invalid_argument("the command is empty");
  if (command.timeout_seconds <= 0)
    throw std::invalid_argument("the timeout must be at least one second");
  if (public_key == nullptr || !EVP_PKEY_is_a(public_key, "RSA")) {
    throw std::invalid_argument("the public key is not an RSA key");
  }
  const Bytes input = command.input == SignInput::kDigest ? DigestOf(data, options.digest) : data;

  std::optional<TempFolder> folder;
  bool uses_in = false, uses_out = false;
  for (const auto& a : command.argv) {
    uses_in = uses_in || a.find("{in}") != std::string::npos;
    uses_out = uses_out || a.find("{out}") != std::string::npos;
  }
  if (uses_in || uses_out) folder.emplace();
  const std::string in_path = folder ? (folder->path() / "in").string() : "";
  const std::string out_path = folder ? (folder->path() / "out").string() : "";
  if (uses_in) WriteAll(in_path, input);
  std::vector<std::string> argv;
  for (const auto& a : command.argv) {
    argv.push_back(Replace(Replace(Replace(a, "{in}", in_path), "{out}", out_path), "{digest}",
                           DigestName(options.digest)));
  }

  const CommandOutcome outcome =
      RunCommand(argv, uses_in ? Bytes() : input, command.timeout_seconds);
  const std::string name = command.argv[0];
  if (outcome.timed_out) {
    throw SignCommandError(WithStderr(name + " did not finish within " +
                                          std::to_string(command.timeout_seconds) +
                                          " s and was ended",
                                      outcome.err));
  }
  if (WIFSIGNALED(outcome.wait_status)) {
    throw SignCommandError(
        WithStderr(name + " was ended by signal " + std::to_string(WTERMSIG(outcome.wait_status)),
                   outcome.err));
  }
  if (!WIFEXITED(outcome.wait_status) || WEXITSTATUS(outcome.wait_status) != 0) {
    const int code = WIFEXITED(outcome.wait_status) ? WEXITSTATUS(outcome.wait_status) : -1;
    // posix_spawnp reports a missing program as exit status 127 of the child.
    throw SignCommandError(
        WithStderr(name + " failed with exit status " + std::to_string(code), outcome.err));
  }
  Bytes signature = outcome.out;
  if (uses_out) {
    std::ifstream file(out_path, std::ios::binary);
    if (!file)
      throw SignCommandError(WithStderr(name + " wrote no signature to {out}", outcome.err));
    signature.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  const size_t expected = (size_t)EVP_PKEY_get_size(public_key);
  if (signature.size() != expected) {
    throw SignCommandError(WithStderr(name + " returned " + std::to_string(signature.size()) +
                                          " bytes of signature; the public key needs " +
                                          std::to_string(expected),
                                      outcome.err));
  }
  if (!VerifySignature(public_key, data, signature, options)) {
    throw SignCommandError(WithStderr(
        name + " returned a signature that does not verify under public_key_pem", outcome.err));
  }
  return signature;
}

}  // namespace pkgwriter
