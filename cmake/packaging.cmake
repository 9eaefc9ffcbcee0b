# The manual page, the bash completion and the Debian package.
#
# The package holds the installed tree under /usr:
#   cmake --build <build dir> --target package
# writes sympath_<version>-<release>_<arch>.deb into the build directory
# (the same as cpack --config <build dir>/CPackConfig.cmake).

install(FILES "${PROJECT_SOURCE_DIR}/man/sympath.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${PROJECT_SOURCE_DIR}/completions/sympath"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DOCDIR}"
        RENAME copyright)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sympath)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "${RIGHTS_HOLDER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "print the target of a symbolic link or a canonical file name")
set(CPACK_PACKAGE_DESCRIPTION
    "sympath prints, for each file name given to it, the target text of the\n"
    "symbolic link it names or, with -e, -f or -m, its absolute canonical name,\n"
    "with every symbolic link in every component followed. It is part of the\n"
    "Kestrel toolbelt.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_CONTACT "the Kestrel toolbelt developers <${PROBLEM_REPORT_ADDRESS}>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PACKAGE_HOME_PAGE}")
# The program needs the C library alone. The version is the newest symbol
# version the binary asks of it (the 64-bit time and file interfaces of the
# 32-bit build); a test checks the binary against it.
set(SYMPATH_LIBC_VERSION 2.34)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${SYMPATH_LIBC_VERSION})")
# A 32-bit build makes an i386 package whatever the build machine is.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build/")

include(CPack)

if(SYMPATH_TESTS AND TARGET package_test)
  target_compile_definitions(package_test PRIVATE
    CPACK_CONFIG="${CMAKE_BINARY_DIR}/CPackConfig.cmake"
    CATALOGUE_BUILD_DIR="${SYMPATH_CATALOGUE_BUILD_DIR}"
    PACKAGE_LIBC_VERSION="${SYMPATH_LIBC_VERSION}")
endif()
