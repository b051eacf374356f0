# Writes the header that pkgtool --version prints from: the commit the
# module was built from and the SHA-256 of the firmware image beside it.
# Run at every build; the header changes only when its content does.
#   -DSOURCE=<source folder> -DIMAGE=<firmware image or empty> -DOUT=<header>
set(revision "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE}" describe --always --dirty
                  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR revision STREQUAL "")
    set(revision "unknown")
  endif()
endif()
set(digest "")
set(image_name "")
if(NOT IMAGE STREQUAL "" AND EXISTS "${IMAGE}")
  file(SHA256 "${IMAGE}" digest)
  # The file's name only: the folder it was built in means nothing to a user.
  get_filename_component(image_name "${IMAGE}" NAME)
endif()
set(text "// Written by build_info.cmake at build time.\n#pragma once\n#define PKGTOOL_MODULE_REVISION \"${revision}\"\n#define PKGTOOL_FIRMWARE_IMAGE \"${image_name}\"\n#define PKGTOOL_FIRMWARE_SHA256 \"${digest}\"\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
