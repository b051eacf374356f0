# Builds the firmware folder BUILD_DIR (cmake -P, from the firmware_build
# target of a host build). Configures it first with the firmware preset when
# it is that preset's folder (SOURCE_DIR/build/firmware) and has no cache yet.
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS ${BUILD_DIR}/CMakeCache.txt)
  cmake_path(COMPARE "${BUILD_DIR}" EQUAL "${SOURCE_DIR}/build/firmware" preset_folder)
  if(NOT preset_folder)
    message(FATAL_ERROR "FIRMWARE_BUILD_DIR ${BUILD_DIR} is not configured: cmake --preset firmware, or configure it yourself")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --preset firmware
                  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} COMMAND_ERROR_IS_FATAL ANY)
