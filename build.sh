#!/usr/bin/env bash
# One entry point for setting up, building and testing. Each configuration is
# a CMake preset (CMakePresets.json: firmware, host32, release, bench, fuzz),
# built in build/<preset>; this script sets the machine up and calls them.
#   ./build.sh          set up, build, run the main job on the bundled sample
#   ./build.sh test     set up, build, run every test (CTest)
#   ./build.sh build    set up and build only
#   ./build.sh bench    build the benchmarks (release flags) and run them
#   ./build.sh bench end_to_end [options]   only the end-to-end benchmark
#   ./build.sh bench fuzz-rate [options]    executions per second of each fuzzer
#   ./build.sh fuzz     set up, build the fuzzers, run their short tests
#   ./build.sh package  set up, build the release pkgtool and make its Debian
#                       package (build/package/pkgtool_*_i386.deb)
#   ./build.sh coverage source-based coverage of the module by the host tests
#                       and the fuzz corpora (build/coverage, scripts/coverage.sh)
#   ./build.sh mutate [MUTANT...]
#                       mutation testing of the module's decision code
#                       (scripts/mutate.py; not part of the tests)
#   ./build.sh fuzz-long HOURS
#                       build the fuzzers, run them all at once for HOURS
#                       (fractional allowed); the grown corpora stay in
#                       build/fuzz-corpus (or FUZZ_CORPUS_DIR)
# BUILD_JOBS sets the parallel build and test jobs (default: the number of
# cores; fewer where memory is short: a sanitizer build of a test file can
# take 1 GB).
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=${BUILD_JOBS:-$(nproc)}

"$root/scripts/setup-deps.sh"

# Configures and builds one preset.
build_preset() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

# Runs one preset's tests, with the arguments given after the command.
test_preset() {
  ctest --preset "$1" -j "$jobs" "${@:2}"
}

case "${1:-run}" in
  build)
    build_preset firmware
    build_preset host32
    build_preset release
    ;;
  test)
    build_preset firmware
    build_preset host32
    build_preset release
    build_preset fuzz
    test_preset host32 "${@:2}"
    test_preset release "${@:2}"
    test_preset fuzz "${@:2}"
    ;;
  fuzz)
    build_preset fuzz
    test_preset fuzz "${@:2}"
    ;;
  coverage)
    exec "$root/scripts/coverage.sh"
    ;;
  mutate)
    exec python3 "$root/scripts/mutate.py" "${@:2}"
    ;;
  fuzz-long)
    build_preset fuzz
    "$root/scripts/fuzz-long.sh" "${@:2}"
    ;;
  bench)
    if [ "${2:-}" = fuzz-rate ]; then
      build_preset fuzz
      exec "$root/bench/fuzz_rate.sh" "${@:3}"
    fi
    build_preset firmware
    build_preset bench
    if [ "${2:-}" = end_to_end ]; then
      "$root/build/bench/bench_end_to_end" "${@:3}"
    else
      for b in "$root"/build/bench/bench_*; do "$b" "${@:2}"; done
    fi
    ;;
  package)
    build_preset firmware
    build_preset release
    cpack --preset package
    ;;
  run)
    build_preset firmware
    build_preset host32
    build_preset release
    "$root/scripts/main-job.sh"
    ;;
  *)
    echo "usage: $0 [run|test|build|bench|fuzz|fuzz-long HOURS|coverage|mutate|package]" >&2
    exit 2
    ;;
esac
