# Toolchain for the 32-bit fuzzers: the host32 toolchain (32-bit programs,
# because the module reads platform records with 32-bit pointers, and the
# i386 library folders) with clang, whose libFuzzer and sanitizer runtimes for
# i386 come with libclang-rt-14-dev.
include(${CMAKE_CURRENT_LIST_DIR}/host32.cmake)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
