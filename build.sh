#!/usr/bin/env bash
# One entry point for setting up, building and testing.
#   ./build.sh          set up, build, run the main job on the bundled sample
#   ./build.sh test     set up, build, run every test (CTest)
#   ./build.sh build    set up and build only
#   ./build.sh bench    build the benchmarks (no sanitizers) and run them
#   ./build.sh bench end_to_end [options]   only the end-to-end benchmark
#   ./build.sh bench fuzz-rate [options]    executions per second of each fuzzer
#   ./build.sh fuzz     set up, build the fuzzers, run their short tests
#   ./build.sh package  set up, build pkgtool without sanitizers and make its
#                       Debian package (build/package/pkgtool_*_i386.deb)
#   ./build.sh fuzz-long HOURS
#                       build the fuzzers, run them all at once for HOURS
#                       (fractional allowed), keep what they found in fuzz/corpus
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=$(nproc)

"$root/scripts/setup-deps.sh"

build_firmware() {
  cmake -S "$root" -B "$root/build/firmware" -G Ninja -DMODULE_FIRMWARE=ON \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/firmware-i686.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/firmware" -j "$jobs"
}

build_host() {
  cmake -S "$root" -B "$root/build/host32" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/host32.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DFIRMWARE_BUILD_DIR="$root/build/firmware" >/dev/null
  cmake --build "$root/build/host32" -j "$jobs"
}

# The pkgtool users run: a release build (-O2, no sanitizers) in a folder of
# its own; the sanitizer build in build/host32 serves the tests.
build_release() {
  cmake -S "$root" -B "$root/build/release" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/host32.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DHOST_SANITIZE=OFF \
        -DFIRMWARE_BUILD_DIR="$root/build/firmware" >/dev/null
  cmake --build "$root/build/release" -j "$jobs" --target pkgtool
}

# The fuzzers: clang with libFuzzer, 32-bit like the host build, in a build
# folder of their own (cmake/fuzz32.cmake, HOST_FUZZ=ON).
build_fuzz() {
  cmake -S "$root" -B "$root/build/fuzz" -G Ninja -DHOST_FUZZ=ON \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/fuzz32.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$root/build/fuzz" -j "$jobs"
}

case "${1:-run}" in
  build)
    build_firmware
    build_host
    build_release
    ;;
  test)
    build_firmware
    build_host
    build_fuzz
    (cd "$root/build/host32" && ctest --output-on-failure --no-label-summary -j "$jobs" "${@:2}")
    (cd "$root/build/fuzz" && ctest --output-on-failure --no-label-summary -j "$jobs" "${@:2}")
    ;;
  fuzz)
    build_fuzz
    cd "$root/build/fuzz"
    ctest --output-on-failure --no-label-summary -j "$jobs" "${@:2}"
    ;;
  fuzz-long)
    build_fuzz
    "$root/scripts/fuzz-long.sh" "${@:2}"
    ;;
  bench)
    if [ "${2:-}" = fuzz-rate ]; then
      build_fuzz
      exec "$root/bench/fuzz_rate.sh" "${@:3}"
    fi
    cmake -S "$root" -B "$root/build/bench" -G Ninja \
          -DCMAKE_TOOLCHAIN_FILE="$root/cmake/host32.cmake" -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DHOST_SANITIZE=OFF -DHOST_BENCH=ON >/dev/null
    cmake --build "$root/build/bench" -j "$jobs"
    if [ "${2:-}" = end_to_end ]; then
      "$root/build/bench/bench_end_to_end" "${@:3}"
    else
      for b in "$root"/build/bench/bench_*; do "$b" "${@:2}"; done
    fi
    ;;
  package)
    build_firmware
    cmake -S "$root" -B "$root/build/package" -G Ninja \
          -DCMAKE_TOOLCHAIN_FILE="$root/cmake/host32.cmake" -DCMAKE_BUILD_TYPE=Release \
          -DHOST_SANITIZE=OFF -DFIRMWARE_BUILD_DIR="$root/build/firmware" >/dev/null
    cmake --build "$root/build/package" -j "$jobs" --target pkgtool
    (cd "$root/build/package" && cpack -G DEB)
    ;;
  run)
    build_firmware
    build_host
    build_release
    if [ -x "$root/scripts/main-job.sh" ]; then
      "$root/scripts/main-job.sh"
    else
      echo "main job: not available yet; running the tests instead"
      cd "$root/build/host32" && ctest -j "$jobs"
    fi
    ;;
  *)
    echo "usage: $0 [run|test|build|bench|fuzz|fuzz-long HOURS|package]" >&2
    exit 2
    ;;
esac
