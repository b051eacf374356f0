# Installing and packaging pkgtool: `cmake --install` puts the program in
# bin/, its manual page pkgtool(1) in share/man/man1, those of its file
# formats (pkgtool-manifest(5), pkgtool-platform(5), pkgtool-matrix(5)) in
# share/man/man5, the bundled sample in share/pkgtool/samples and the
# ExtractionPeimPkg (the module image, its .inf, .dec, dependency expression
# and headers) in share/ExtractionPeimPkg.
# CPack makes a Debian package of the same: pkgtool is a 32-bit program, so
# the package is for i386 and depends on the i386 libraries it links.
# The package's version is the one pkgtool --version prints (set where
# pkgtool is defined).
get_target_property(pkgtool_definitions pkgtool COMPILE_DEFINITIONS)
string(REGEX MATCH "PKGTOOL_VERSION=\"([^\"]+)\"" pkgtool_version_definition "${pkgtool_definitions}")
set(PKGTOOL_VERSION ${CMAKE_MATCH_1})

# Installing needs pkgtool only, not every test program of the build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
include(GNUInstallDirs)
install(TARGETS pkgtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/tools/pkgtool/pkgtool.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/tools/pkgtool/pkgtool-manifest.5
              ${PROJECT_SOURCE_DIR}/tools/pkgtool/pkgtool-platform.5
              ${PROJECT_SOURCE_DIR}/tools/pkgtool/pkgtool-matrix.5
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/samples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/pkgtool/samples)
if(FIRMWARE_BUILD_DIR)
  # The firmware build's binary module folder (image, .inf, .dec, .depex);
  # it must be built first (./build.sh builds it).
  install(DIRECTORY ${FIRMWARE_BUILD_DIR}/ExtractionPeimPkg/ DESTINATION ${CMAKE_INSTALL_DATADIR}/ExtractionPeimPkg)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/firmware/Include)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/firmware/Include DESTINATION ${CMAKE_INSTALL_DATADIR}/ExtractionPeimPkg)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pkgtool)
set(CPACK_PACKAGE_VERSION ${PKGTOOL_VERSION})
set(CPACK_PACKAGE_CONTACT "pkgtool maintainers <maintainers@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "builds, inspects and extracts update packages with the extraction PEIM's own code")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# Architecture i386: every dependency below is the i386 package.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, libssl3 (>= 3.0.0), zlib1g (>= 1:1.2.11)")
if(HOST_SANITIZE)
  # A build with the sanitizers links their 32-bit runtimes too.
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", lib32asan8, lib32ubsan1")
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "openssl, libengine-pkcs11-openssl")
include(CPack)
