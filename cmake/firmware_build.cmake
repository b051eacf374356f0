# A host build reads the firmware image of FIRMWARE_BUILD_DIR: its checks and
# boot tests run it, pkgtool --version names its SHA-256, the install puts its
# EDK2 package beside pkgtool. Every build of the host configuration first
# brings that folder up to date (firmware_build_step.cmake), configuring it
# with the firmware preset if it is the preset's folder and not configured
# yet, so `cmake --build --preset host32` alone gives a complete build.
if(NOT FIRMWARE_BUILD_DIR)
  return()
endif()
add_custom_target(firmware_build ALL
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DBUILD_DIR=${FIRMWARE_BUILD_DIR}
          -P ${CMAKE_CURRENT_LIST_DIR}/firmware_build_step.cmake
  COMMENT "Firmware image in ${FIRMWARE_BUILD_DIR}"
  VERBATIM)
