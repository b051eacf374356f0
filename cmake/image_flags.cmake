# The firmware image's compiler flags, shared by the image itself and by the
# benchmark program that runs the image's code on the host (bench/end_to_end).
# MODULE_CXX_FLAGS comes from the top-level CMakeLists.txt.

# Small code first: the image is loaded from flash, and PEI runs each
# operation once.
set(FIRMWARE_OPTIMIZE -Os CACHE STRING "Optimisation flag of the firmware image")

# A PEI core gives no guarantees beyond a 4-byte-aligned stack and does not
# save SSE/MMX state; nothing probes the stack, protects it, or unwinds it.
# Module code runs on plain i586-class processors (no cmov).
set(FIRMWARE_TARGET_FLAGS
  -march=i586 -mgeneral-regs-only -mpreferred-stack-boundary=2 -mincoming-stack-boundary=2
  -mno-stack-arg-probe -fno-stack-protector
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-ident
  -ffunction-sections -fdata-sections)
set(FIRMWARE_CXX_FLAGS ${FIRMWARE_OPTIMIZE} ${MODULE_CXX_FLAGS} ${FIRMWARE_TARGET_FLAGS})

# The files where extraction spends its time (digests, big numbers, CRC and
# zlib's inflate) are compiled for speed; the image still fits its limit.
set(FIRMWARE_FAST_OPTIMIZE -O2 CACHE STRING "Optimisation flag of the image's hot files")
set(FIRMWARE_FAST_SOURCES
  ${CMAKE_SOURCE_DIR}/crypto/digest.cpp ${CMAKE_SOURCE_DIR}/crypto/big_number.cpp
  ${CMAKE_SOURCE_DIR}/decode/crc32.cpp)
set(ZLIB_FAST_SOURCES inflate.c inffast.c inftrees.c adler32.c)

# zlib's inflate as the image builds it: Z_SOLO (no C library, no default
# allocator: the module always hands zlib its pool pair), NO_GZIP (the zlib
# format only, so no CRC-32 tables), and HAVE_MEMCPY with the image's own
# memory routines declared, so that window copies use the image's memcpy
# instead of zlib's byte loop.
set(ZLIB_IMAGE_DEFINITIONS Z_SOLO NO_GZIP HAVE_MEMCPY)
set(ZLIB_IMAGE_FLAGS
  -ffreestanding -fno-builtin -fno-tree-loop-distribute-patterns -fno-common
  -fno-zero-initialized-in-bss ${FIRMWARE_TARGET_FLAGS} -w
  -include ${CMAKE_SOURCE_DIR}/firmware/zlib_memory_routines.h)

# Compiles sources with the image's flags: FIRMWARE_OPTIMIZE, or
# FIRMWARE_FAST_OPTIMIZE for the hot files.
function(image_optimisation target)
  target_compile_options(${target} PRIVATE ${FIRMWARE_CXX_FLAGS} ${WARNING_FLAGS})
  set_source_files_properties(${FIRMWARE_FAST_SOURCES} TARGET_DIRECTORY ${target}
                              PROPERTIES COMPILE_OPTIONS ${FIRMWARE_FAST_OPTIMIZE})
endfunction()

# zlib's inflate of the image, from the unpacked source in dir, as a library
# of the given type (STATIC or OBJECT).
function(image_zlib target dir type)
  add_library(${target} ${type} ${dir}/inflate.c ${dir}/inftrees.c ${dir}/inffast.c
              ${dir}/adler32.c ${dir}/zutil.c)
  target_include_directories(${target} PUBLIC ${dir})
  target_compile_definitions(${target} PUBLIC ${ZLIB_IMAGE_DEFINITIONS})
  target_compile_options(${target} PRIVATE ${FIRMWARE_OPTIMIZE} ${ZLIB_IMAGE_FLAGS})
  foreach(file ${ZLIB_FAST_SOURCES})
    set_source_files_properties(${dir}/${file} TARGET_DIRECTORY ${target}
                                PROPERTIES COMPILE_OPTIONS ${FIRMWARE_FAST_OPTIMIZE})
  endforeach()
endfunction()
