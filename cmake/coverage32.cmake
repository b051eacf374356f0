# Toolchain for the coverage build: the 32-bit clang toolchain of the
# fuzzers with source-based coverage instrumentation (clang's profile
# runtime for i386 comes with libclang-rt-14-dev). scripts/coverage.sh
# builds the host tests and the fuzzers with it and reads the profiles.
include(${CMAKE_CURRENT_LIST_DIR}/fuzz32.cmake)
string(APPEND CMAKE_C_FLAGS_INIT " -fprofile-instr-generate -fcoverage-mapping")
string(APPEND CMAKE_CXX_FLAGS_INIT " -fprofile-instr-generate -fcoverage-mapping")
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -fprofile-instr-generate")
