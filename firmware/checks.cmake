# Checks of the firmware image, run by CTest in the host build (label
# "firmware"). FIRMWARE_BUILD_DIR is the firmware build folder; ./build.sh
# builds it before the host build.
if(NOT FIRMWARE_BUILD_DIR)
  message(STATUS "FIRMWARE_BUILD_DIR not set: firmware image checks left out")
  return()
endif()

find_program(FIRMWARE_OBJDUMP NAMES i686-w64-mingw32-objdump REQUIRED)
find_program(FIRMWARE_NM NAMES i686-w64-mingw32-nm REQUIRED)
find_program(FIRMWARE_CXX NAMES i686-w64-mingw32-g++ REQUIRED)

set(firmware_check ${CMAKE_CURRENT_LIST_DIR}/check_image.sh)
set(firmware_image ${FIRMWARE_BUILD_DIR}/ExtractionPeim.efi)
set(firmware_map ${FIRMWARE_BUILD_DIR}/ExtractionPeim.map)
set(firmware_allow ${CMAKE_CURRENT_LIST_DIR}/module_imports.allow)

foreach(check format imports relocations alignment sections entry codeview registers archives)
  add_test(NAME firmware.${check}
           COMMAND ${firmware_check} ${check} --objdump ${FIRMWARE_OBJDUMP} --nm ${FIRMWARE_NM}
                   --image ${firmware_image} --map ${firmware_map})
  set_tests_properties(firmware.${check} PROPERTIES LABELS firmware)
endforeach()

add_test(NAME firmware.module_imports
         COMMAND ${firmware_check} module-imports --nm ${FIRMWARE_NM}
                 --objects ${FIRMWARE_BUILD_DIR}/firmware/module_objects.txt --allow ${firmware_allow})
set_tests_properties(firmware.module_imports PROPERTIES LABELS firmware)

# The imports check itself: an object that calls strlen and malloc must be
# refused, by name.
set(probe_dir ${CMAKE_CURRENT_BINARY_DIR}/firmware_probe)
add_test(NAME firmware.module_imports_refuses_library_calls
         COMMAND sh -c "mkdir -p '${probe_dir}' &&
                        '${FIRMWARE_CXX}' -ffreestanding -c '${CMAKE_CURRENT_LIST_DIR}/probes/library_call.cpp' -o '${probe_dir}/library_call.obj' &&
                        echo '${probe_dir}/library_call.obj' > '${probe_dir}/objects.txt' &&
                        ! '${firmware_check}' module-imports --nm '${FIRMWARE_NM}' --objects '${probe_dir}/objects.txt' --allow '${firmware_allow}' 2> '${probe_dir}/refusal.txt' &&
                        grep -q '^  strlen ' '${probe_dir}/refusal.txt' && grep -q '^  malloc ' '${probe_dir}/refusal.txt'")
set_tests_properties(firmware.module_imports_refuses_library_calls PROPERTIES LABELS firmware)
