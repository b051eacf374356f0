# Installing and packaging pkgtool, from the release configuration
# (cmake --preset release; cmake --install build/release, or the Debian package
# with cpack --preset package): the program in bin/, the manual pages of the
# command and of its file formats (written from tools/pkgtool/*.1.in and
# *.5.in, compressed) in share/man, the copyright, changelog, README and docs/ in share/doc/pkgtool,
# the bundled sample in share/pkgtool/samples and the ExtractionPeimPkg (the
# module image, its .inf, .dec, dependency expression and headers) in
# share/ExtractionPeimPkg. pkgtool is a 32-bit program, so the package is for
# i386 and depends on the i386 libraries it links.

# Installing needs pkgtool only, not every test program of the build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
include(GNUInstallDirs)

if(HOST_SANITIZE)
  # The sanitizer build serves the tests; its pkgtool needs the sanitizer
  # runtimes and runs several times slower.
  install(CODE "message(FATAL_ERROR \"this is the sanitizer build of the tests: install the release build (cmake --preset release && cmake --build --preset release && cmake --install build/release)\")")
  return()
endif()

set(package_dir ${CMAKE_CURRENT_LIST_DIR}/../packaging)
cmake_path(NORMAL_PATH package_dir)

# The changelog's latest entry names the version being packaged.
file(STRINGS ${package_dir}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^pkgtool \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the latest entry is not version ${PROJECT_VERSION} (project() in CMakeLists.txt): ${changelog_head}")
endif()

# Manual pages and the changelog installed compressed, as Debian's policy has
# them (gzip -9n: the same bytes at every build).
find_program(GZIP_PROGRAM gzip REQUIRED)
# The pages the pkgtool build writes from their templates.
get_property(man_pages GLOBAL PROPERTY PKGTOOL_MAN_PAGES)
set(compressed_dir ${CMAKE_BINARY_DIR}/compressed)
set(compressed)
foreach(source ${man_pages} ${package_dir}/changelog)
  get_filename_component(name ${source} NAME)
  set(output ${compressed_dir}/${name}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${compressed_dir}
    COMMAND ${GZIP_PROGRAM} -9n -c ${source} > ${output}
    DEPENDS ${source})
  list(APPEND compressed ${output})
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed})
add_dependencies(compressed_docs pkgtool_man_pages)
add_dependencies(pkgtool compressed_docs)

set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/pkgtool)
install(TARGETS pkgtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(page ${man_pages})
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\." "" section ${name})
  install(FILES ${compressed_dir}/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
install(FILES ${package_dir}/copyright ${PROJECT_SOURCE_DIR}/README.md
              ${compressed_dir}/changelog.gz DESTINATION ${doc_dir})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${doc_dir}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.svg")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/samples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/pkgtool/samples)
if(FIRMWARE_BUILD_DIR)
  # The firmware build's binary module folder (image, .inf, .dec, .depex,
  # PPI headers), built before pkgtool (cmake/firmware_build.cmake).
  install(DIRECTORY ${FIRMWARE_BUILD_DIR}/ExtractionPeimPkg/ DESTINATION ${CMAKE_INSTALL_DATADIR}/ExtractionPeimPkg)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pkgtool)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The project has no mail host of its own: a name under .invalid (RFC 2606),
# which no mail is ever delivered to and lintian accepts as a host name.
set(CPACK_PACKAGE_CONTACT "pkgtool maintainers <pkgtool@maintainers.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "build, inspect and extract firmware update packages")
# The extended description, in lines of at most 79 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "pkgtool writes firmware update files and flat packages from a JSON manifest,"
  "and runs the extraction PEI module's own code on the host to tell what the"
  "module does with a package on a given platform: extract its image, explain a"
  "refusal, check stored error-correcting codes, compare packages, and check a"
  "fleet of packages against a matrix of platforms."
  "."
  "The package also carries ExtractionPeimPkg, the PEI module as an EDK2 binary"
  "module (PE32 image, .inf, .dec and the PPIs' C headers), and the sources of a"
  "sample update file with a TEST-ONLY signing key.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Architecture i386: every dependency below is the i386 package.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, libssl3 (>= 3.0.0), zlib1g (>= 1:1.2.11)")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "openssl, libengine-pkcs11-openssl")
set(CPACK_STRIP_FILES TRUE)
# Folders dpkg owns get the usual modes whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)

# The package tests (ctest --preset release): the package made into the
# build folder, then installed into a scratch root and run, and checked by
# lintian where it is installed.
set(test_package_dir ${CMAKE_BINARY_DIR}/package-test)
add_test(NAME package.build
         COMMAND sh -c "rm -rf \"$1\" && \"$2\" --config \"$3\" -B \"$1\"" package_build
                 ${test_package_dir} ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR}/CPackConfig.cmake)
add_test(NAME package.install
         COMMAND ${PROJECT_SOURCE_DIR}/tests/package/install_test.sh ${test_package_dir} ${PROJECT_SOURCE_DIR})
add_test(NAME package.lintian
         COMMAND ${PROJECT_SOURCE_DIR}/tests/package/lintian_test.sh ${test_package_dir})
set_tests_properties(package.build PROPERTIES FIXTURES_SETUP package LABELS package TIMEOUT 300)
set_tests_properties(package.install package.lintian PROPERTIES
                     FIXTURES_REQUIRED package LABELS package TIMEOUT 300)
set_tests_properties(package.lintian PROPERTIES SKIP_RETURN_CODE 77)

# Endless and huge inputs under an address space limit, against the release
# pkgtool (the sanitizer build cannot run under such a limit).
add_test(NAME tools.input_bounds
         COMMAND ${PROJECT_SOURCE_DIR}/tests/package/input_bounds_test.sh $<TARGET_FILE:pkgtool>
                 ${PROJECT_SOURCE_DIR})
set_tests_properties(tools.input_bounds PROPERTIES LABELS tools TIMEOUT 120)
