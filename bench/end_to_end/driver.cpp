// End-to-end benchmark: the whole extraction as users run it (`pkgtool
// extract`, a release build) against one plain program doing the same passes
// with zlib, OpenSSL and memcpy (e2e_baseline), as whole processes on one
// pinned core, alternating in rotated rounds, medians compared.
//
// Per update file it runs, every round in a rotated order:
//   module      pkgtool extract (the module's sources built for the host)
//   image       pkgtool extract linked with the module and zlib compiled with
//               the firmware image's own flags (when that program is built)
//   baseline    e2e_baseline with OpenSSL on general registers only
//   control     the same baseline once more: its ratio to baseline is the
//               run's noise
//   default     e2e_baseline with OpenSSL free to use every extension
//   floor       e2e_baseline --floor: inflate and one SHA-256 over the
//               inflated package, nothing else, with the same libraries: the
//               least any correct extraction spends (module / floor printed)
// Then, untimed, pkgtool extracts the file 1, 2 and 3 times in one run (one
// loaded module, as calls in one boot) and the pool bytes all calls hold are
// printed, with the pool bytes of one call over the package's size.
// Beside the wall-time ratio each row gives the ratio of user + system time,
// which other load on the machine moves less. Every process gets
// OPENSSL_ia32cap masked except `default` (pkgtool uses
// OpenSSL only for the SHA-256 it prints). The first run of each program is
// checked (status, length, SHA-256 of the image the driver made); a wrong
// result stops the benchmark with exit status 1.
//
// Options:
//   --rounds N     rounds per file (default 11)
//   --core N       the core to pin to (default: the last one this process may use)
//   --dir PATH     where the update files are written (default: a folder beside
//                  this program, one for --smoke and one for timed runs)
//   --only NAME    only the file NAME (32m, 4m, regions); may be repeated
//   --pkgtool PATH another pkgtool as the module row (an older build, say)
//   --also LABEL=PATH  one more pkgtool row, timed in the same rotation and
//                  printed beside the module row (a build with other options,
//                  say); may be repeated
//   --smoke        small files, no timed rounds: checks the results only
// Google Benchmark's --benchmark_* arguments (./build.sh bench passes them
// to every benchmark) are accepted: a --benchmark_filter other than ".", ".*",
// "all" or a piece of "end_to_end" skips the whole run.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "bench/firmware_like.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace fs = std::filesystem;
using pkgwriter::Bytes;

namespace {

// OpenSSL on general registers only: MMX, SSE, SSE2 and every later
// extension masked off.
constexpr const char* kGeneralRegisters = "~0x1000020007800000:~0x20080128";
constexpr const char* kKeyGuid = "5E1F0C3A-7B2D-4E8A-9C61-2F4B8D0A1E37";
constexpr uint64_t kOutputSize = 64u << 20;

[[noreturn]] void Stop(const std::string& what) {
  std::cerr << "bench_end_to_end: " << what << "\n";
  std::exit(1);
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

std::string Sha256Hex(const Bytes& data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  return Hex(digest, sizeof digest);
}

struct TestFile {
  std::string name;
  fs::path path;
  std::string image_sha256;
  size_t image_length = 0;
  std::string package_sha256;  // the inflated payload, as the floor reports it
  size_t package_length = 0;
};

// A signed update file like a vendor's: model list, image (whole or 256
// regions), version map, each signed with RSA-2048 PSS over SHA-256, and the
// options entry, which needs no signature.
TestFile MakeFile(const std::string& name, const fs::path& dir, size_t image_size, size_t regions,
                  EVP_PKEY* key) {
  const Bytes image = FirmwareLike(image_size, (uint32_t)image_size + (uint32_t)regions);
  const pkgwriter::Guid key_guid = pkgwriter::Guid::Parse(kKeyGuid);
  pkgwriter::SignOptions sign;
  sign.padding = pkgwriter::Padding::kPss;
  sign.salt_length = 32;
  auto signed_entry = [&](const pkgwriter::Guid& guid, Bytes data) {
    pkgwriter::Entry entry = pkgwriter::MakeEntry(guid, std::move(data));
    entry.signing_key = key_guid;
    pkgwriter::SignData(entry, key, sign);
    return entry;
  };
  pkgwriter::Container container;
  container.format_version = 2;
  container.entries.push_back(
      signed_entry(pkgwriter::guids::kSupportedModels, pkgwriter::ModelList({0x0A1B, 0x0C2D})));
  pkgwriter::Guid image_guid = pkgwriter::guids::kWholeImage;
  if (regions == 0) {
    container.entries.push_back(signed_entry(image_guid, image));
  } else {
    image_guid = pkgwriter::guids::kRegionImage;
    pkgwriter::Container nested;
    const size_t region = image_size / regions;
    for (size_t i = 0; i < regions; ++i) {
      pkgwriter::Guid guid = pkgwriter::guids::kWholeImage;
      guid.bytes[15] = (uint8_t)i;
      guid.bytes[14] = (uint8_t)(i >> 8);
      pkgwriter::Entry entry =
          pkgwriter::MakeEntry(guid, Bytes(image.begin() + (ptrdiff_t)(i * region),
                                           image.begin() + (ptrdiff_t)((i + 1) * region)));
      entry.metadata.bytes = pkgwriter::RegionRecord((uint32_t)(i * region), (uint32_t)region);
      nested.entries.push_back(std::move(entry));
    }
    container.entries.push_back(signed_entry(image_guid, pkgwriter::WriteContainer(nested)));
  }
  pkgwriter::VersionRecord version;
  version.guid = image_guid;
  version.version = {1, 2, 3, 4};
  version.type = {'H', 'X', ' ', ' '};
  version.name = u"Benchmark firmware";
  container.entries.push_back(
      signed_entry(pkgwriter::guids::kVersionMap, pkgwriter::VersionMap({version})));
  container.entries.push_back(
      pkgwriter::MakeEntry(pkgwriter::guids::kOptions, pkgwriter::OptionsData({"update", "/s"})));

  pkgwriter::UpdateFileOptions framing;
  framing.prefix = Bytes(64 * 1024, 0x4D);
  framing.suffix = Bytes(4096, 0);
  const Bytes package = pkgwriter::WriteContainer(container);
  const Bytes file = pkgwriter::WriteUpdateFile(framing, package);
  TestFile out;
  out.name = name;
  out.path = dir / (name + ".upd");
  std::ofstream(out.path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), (std::streamsize)file.size());
  out.image_sha256 = Sha256Hex(image);
  out.image_length = image.size();
  out.package_sha256 = Sha256Hex(package);
  out.package_length = package.size();
  return out;
}

struct Run {
  double seconds = 0;
  double cpu_seconds = 0;  // user and system time of the process
  double peak_rss_mib = 0;
  std::string output;
};

// Runs a program to its end (inheriting this process's pinned core) and
// returns its wall time, peak RSS and standard output.
Run RunProcess(const std::vector<std::string>& args, const char* ia32cap) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) Stop("pipe");
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t child = fork();
  if (child < 0) Stop("fork");
  if (child == 0) {
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    if (ia32cap != nullptr) {
      setenv("OPENSSL_ia32cap", ia32cap, 1);
    } else {
      unsetenv("OPENSSL_ia32cap");
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  Run run;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, (size_t)n);
  close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) Stop("wait4");
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &end);
  run.seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) * 1e-9;
  run.peak_rss_mib = (double)usage.ru_maxrss / 1024.0;
  run.cpu_seconds = (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Stop(args[0] + " failed (status " + std::to_string(status) + "): " + run.output);
  }
  return run;
}

// A member of pkgtool's one-line JSON answer, as text.
std::string JsonMember(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  size_t at = line.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  if (at < line.size() && line[at] == '"') {
    const size_t end = line.find('"', at + 1);
    return end == std::string::npos ? std::string() : line.substr(at + 1, end - at - 1);
  }
  size_t end = at;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  return line.substr(at, end - at);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Program {
  std::string label;
  std::vector<std::string> args;  // the update file is appended
  const char* ia32cap;
  bool pkgtool;
  bool floor;  // the work floor: answers the package, not the image
  std::vector<double> seconds;
  std::vector<double> cpu_seconds;
  std::vector<double> rss;
  std::string pool_bytes;
};

// Checks a run's answer against the image the driver made.
void Check(const Program& program, const Run& run, const TestFile& file) {
  std::string sha;
  std::string length;
  if (program.pkgtool) {
    if (JsonMember(run.output, "status") != "EFI_SUCCESS")
      Stop(program.label + " on " + file.name + ": " + run.output);
    sha = JsonMember(run.output, "image_sha256");
    length = JsonMember(run.output, "output_length");
  } else {
    const size_t space = run.output.find(' ');
    length = run.output.substr(0, space);
    sha = space == std::string::npos ? "" : run.output.substr(space + 1, 64);
  }
  if (program.floor) {
    if (sha != file.package_sha256 || length != std::to_string(file.package_length)) {
      Stop(program.label + " on " + file.name + ": wrong package (length " + length + ", SHA-256 " +
           sha + ")");
    }
    return;
  }
  if (sha != file.image_sha256 || length != std::to_string(file.image_length)) {
    Stop(program.label + " on " + file.name + ": wrong image (length " + length + ", SHA-256 " +
         sha + ", expected " + std::to_string(file.image_length) + " " + file.image_sha256 + ")");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 11;
  std::optional<int> core;
  std::optional<fs::path> dir;
  std::vector<std::string> only;
  bool smoke = false;
  std::string module_tool = PKGTOOL_PATH;
  std::vector<std::pair<std::string, std::string>> also;  // label, pkgtool
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Stop(a + " needs a value");
      return argv[++i];
    };
    if (a == "--rounds") {
      rounds = std::stoi(value());
    } else if (a == "--core") {
      core = std::stoi(value());
    } else if (a == "--dir") {
      dir = value();
    } else if (a == "--only") {
      only.push_back(value());
    } else if (a == "--pkgtool") {
      module_tool = value();
    } else if (a == "--also") {
      const std::string v = value();
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) Stop("--also needs LABEL=PATH");
      also.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--smoke") {
      smoke = true;
    } else if (a.rfind("--benchmark_filter=", 0) == 0) {
      const std::string filter = a.substr(19);
      if (filter != "." && filter != ".*" && filter != "all" &&
          std::string("end_to_end").find(filter) == std::string::npos) {
        return 0;
      }
    } else if (a.rfind("--benchmark_", 0) == 0) {
      // meant for the Google Benchmark programs
    } else {
      Stop("unknown argument " + a);
    }
  }
  if (!dir)
    dir = fs::path(argv[0]).parent_path() / (smoke ? "end_to_end_smoke_files" : "end_to_end_files");
  if (smoke) rounds = 0;
  if (rounds < 1 && !smoke) Stop("--rounds must be at least 1");

  // Pin this process, and so every program it starts, to one core.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) Stop("sched_getaffinity");
  if (!core) {
    for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
      if (CPU_ISSET(c, &allowed)) {
        core = c;
        break;
      }
    }
  }
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  CPU_SET(*core, &pinned);
  if (sched_setaffinity(0, sizeof pinned, &pinned) != 0)
    Stop("cannot pin to core " + std::to_string(*core));

  fs::create_directories(*dir);
  const fs::path source = SOURCE_DIR;
  const fs::path private_pem = source / "samples/keys/TEST-ONLY-signing-key.pem";
  const fs::path public_pem = source / "samples/keys/TEST-ONLY-signing-key.pub.pem";
  std::ifstream pem_in(private_pem);
  const std::string pem((std::istreambuf_iterator<char>(pem_in)), std::istreambuf_iterator<char>());
  pkgwriter::PKey key = pkgwriter::LoadPrivateKeyPem(pem);

  // The platform: this system's model, the TEST-ONLY key in the directory
  // (PSS, SHA-256), a flash-update boot so the options are read.
  const fs::path platform = *dir / "platform.json";
  std::ofstream(platform)
      << "{\"system_id\": \"0A1B\", \"boot_mode\": 18, \"key_directory\": [{\"key_guid\": \""
      << kKeyGuid << "\", \"flags\": \"0x221\", \"public_key_pem\": \"" << public_pem.string()
      << "\"}]}\n";

  struct Shape {
    std::string name;
    size_t size;
    size_t regions;
  };
  std::vector<Shape> shapes = {
      {"32m", 32u << 20, 0}, {"4m", 4u << 20, 0}, {"regions", 32u << 20, 256}};
  if (smoke) shapes = {{"32m", 1u << 20, 0}, {"4m", 256u << 10, 0}, {"regions", 1u << 20, 8}};
  std::vector<TestFile> files;
  for (const auto& shape : shapes) {
    if (!only.empty() && std::find(only.begin(), only.end(), shape.name) == only.end()) continue;
    files.push_back(MakeFile(shape.name, *dir, shape.size, shape.regions, key.get()));
  }
  if (files.empty()) Stop("--only names no file (32m, 4m, regions)");

  const std::string output_size = std::to_string(kOutputSize);
  std::vector<Program> prototypes;
  prototypes.push_back({"module",
                        {module_tool, "extract", "--json", "--platform", platform.string()},
                        kGeneralRegisters,
                        true,
                        false,
                        {},
                        {},
                        {},
                        {}});
  const std::string image_tool = PKGTOOL_IMAGE_PATH;
  if (!image_tool.empty() && fs::exists(image_tool)) {
    prototypes.push_back({"image",
                          {image_tool, "extract", "--json", "--platform", platform.string()},
                          kGeneralRegisters,
                          true,
                          false,
                          {},
                          {},
                          {},
                          {}});
  }
  for (const auto& [label, tool] : also) {
    prototypes.push_back({label,
                          {tool, "extract", "--json", "--platform", platform.string()},
                          kGeneralRegisters,
                          true,
                          false,
                          {},
                          {},
                          {},
                          {}});
  }
  prototypes.push_back(
      {"baseline", {BASELINE_PATH}, kGeneralRegisters, false, false, {}, {}, {}, {}});
  prototypes.push_back(
      {"control", {BASELINE_PATH}, kGeneralRegisters, false, false, {}, {}, {}, {}});
  prototypes.push_back({"default", {BASELINE_PATH}, nullptr, false, false, {}, {}, {}, {}});
  prototypes.push_back(
      {"floor", {BASELINE_PATH, "--floor"}, kGeneralRegisters, false, true, {}, {}, {}, {}});

  if (!smoke) {
    std::printf("end_to_end: core %d, %d round%s, medians of whole-process times\n", *core, rounds,
                rounds == 1 ? "" : "s");
  }
  for (const TestFile& file : files) {
    std::vector<Program> programs = prototypes;
    for (Program& p : programs) {
      p.args.push_back(file.path.string());
      if (!p.pkgtool && !p.floor) {
        p.args.push_back(public_pem.string());
        p.args.push_back(output_size);
      }
      // Checked once before timing; this run also warms the page cache.
      const Run run = RunProcess(p.args, p.ia32cap);
      Check(p, run, file);
      if (p.pkgtool) p.pool_bytes = JsonMember(run.output, "pool_bytes");
    }
    for (int round = 0; round < rounds; ++round) {
      for (size_t k = 0; k < programs.size(); ++k) {
        Program& p = programs[(k + (size_t)round) % programs.size()];
        const Run run = RunProcess(p.args, p.ia32cap);
        if (p.pkgtool && JsonMember(run.output, "image_sha256") != file.image_sha256)
          Stop(p.label + ": wrong image");
        p.seconds.push_back(run.seconds);
        p.cpu_seconds.push_back(run.cpu_seconds);
        p.rss.push_back(run.peak_rss_mib);
      }
    }
    auto find = [&](const std::string& label) -> const Program* {
      for (const Program& p : programs) {
        if (p.label == label) return &p;
      }
      return nullptr;
    };
    // Repeated calls: one pkgtool run extracts the file k times in a row
    // (one loaded module, as k calls in one boot); the pool bytes of all
    // calls added up are what the k calls hold.
    const Program& module_row = *find("module");
    std::vector<uint64_t> repeated;
    for (int k = 1; k <= 3; ++k) {
      std::vector<std::string> args = module_row.args;
      for (int i = 1; i < k; ++i) args.push_back(file.path.string());
      const Run run = RunProcess(args, module_row.ia32cap);
      uint64_t pool = 0;
      size_t lines = 0;
      for (size_t at = 0; at < run.output.size();) {
        size_t end = run.output.find('\n', at);
        if (end == std::string::npos) end = run.output.size();
        const std::string line = run.output.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        ++lines;
        if (JsonMember(line, "image_sha256") != file.image_sha256)
          Stop("module, call " + std::to_string(lines) + " of " + std::to_string(k) +
               ": wrong image");
        pool += std::stoull(JsonMember(line, "pool_bytes"));
      }
      if (lines != (size_t)k)
        Stop("module: " + std::to_string(lines) + " answers to " + std::to_string(k) + " calls");
      repeated.push_back(pool);
    }
    if (smoke) {
      std::printf("%-8s results checked: module (1 to 3 calls), %sbaseline, floor\n",
                  file.name.c_str(), find("image") ? "image, " : "");
      continue;
    }
    std::printf("%-8s update file %ju bytes, image %zu bytes\n", file.name.c_str(),
                (uintmax_t)fs::file_size(file.path), file.image_length);
    const Program& baseline = *find("baseline");
    const double base = Median(baseline.seconds);
    const double base_rss = Median(baseline.rss);
    const double base_cpu = Median(baseline.cpu_seconds);
    std::vector<std::string> timed = {"module", "image"};
    for (const auto& extra : also) timed.push_back(extra.first);
    for (const std::string& label : timed) {
      const Program* p = find(label);
      if (p == nullptr) continue;
      std::printf(
          "%-8s %-7s ratio %.2f  (%.1f ms vs %.1f ms; cpu time %.2f)  peak RSS %.1f MiB vs %.1f "
          "MiB (%.2f)  "
          "pool %s bytes\n",
          file.name.c_str(), label.c_str(), Median(p->seconds) / base, Median(p->seconds) * 1e3,
          base * 1e3, Median(p->cpu_seconds) / base_cpu, Median(p->rss), base_rss,
          Median(p->rss) / base_rss, p->pool_bytes.c_str());
    }
    const Program& floor = *find("floor");
    const double floor_time = Median(floor.seconds);
    std::printf(
        "%-8s floor   ratio %.2f  (inflate and one SHA-256 alone: %.1f ms; module / floor %.2f",
        file.name.c_str(), floor_time / base, floor_time * 1e3,
        Median(module_row.seconds) / floor_time);
    if (const Program* image = find("image"))
      std::printf(", image / floor %.2f", Median(image->seconds) / floor_time);
    std::printf(")\n");
    std::printf(
        "%-8s pool / package %.3f (%s / %zu bytes); repeated calls, pool bytes held: k=1 %ju, k=2 "
        "%ju, k=3 %ju "
        "(k=3 / k=1 %.2f)\n",
        file.name.c_str(), std::stod(module_row.pool_bytes) / (double)file.package_length,
        module_row.pool_bytes.c_str(), file.package_length, (uintmax_t)repeated[0],
        (uintmax_t)repeated[1], (uintmax_t)repeated[2], (double)repeated[2] / (double)repeated[0]);
    const Program& control = *find("control");
    const Program& full = *find("default");
    std::printf(
        "%-8s control ratio %.2f  (baseline run twice: %.1f ms vs %.1f ms; cpu time %.2f)\n",
        file.name.c_str(), Median(control.seconds) / base, Median(control.seconds) * 1e3,
        base * 1e3, Median(control.cpu_seconds) / base_cpu);
    std::printf("%-8s default ratio %.2f  (baseline with every OpenSSL extension: %.1f ms)\n",
                file.name.c_str(), Median(full.seconds) / base, Median(full.seconds) * 1e3);
  }
  return 0;
}
