# The manual page, the completions, the documents of the package, the
# target "uninstall" and the Debian package.
#
# The package holds the installed tree under /usr:
#   cmake --build <build dir> --target package
# writes sympath_<version>-<release>_<arch>.deb into the build directory
# (the same as cpack --config <build dir>/CPackConfig.cmake). It is made from
# a build configured with the prefix /usr (the presets native and i386), so
# that the program reads its catalogues where the package puts them.

# Manual pages and documents are installed compressed, as the distributions
# ship them.
sympath_gzip("${SYMPATH_MANUAL_PAGE}" "${SYMPATH_DOC_BUILD_DIR}/sympath.1.gz")
sympath_gzip("${PROJECT_SOURCE_DIR}/ChangeLog" "${SYMPATH_DOC_BUILD_DIR}/changelog.gz")
sympath_gzip("${PROJECT_SOURCE_DIR}/NEWS.md" "${SYMPATH_DOC_BUILD_DIR}/NEWS.gz")
sympath_gzip("${PROJECT_SOURCE_DIR}/debian/changelog" "${SYMPATH_DOC_BUILD_DIR}/changelog.Debian.gz")
add_custom_target(compressed_docs ALL DEPENDS
  "${SYMPATH_DOC_BUILD_DIR}/sympath.1.gz" "${SYMPATH_DOC_BUILD_DIR}/changelog.gz"
  "${SYMPATH_DOC_BUILD_DIR}/NEWS.gz" "${SYMPATH_DOC_BUILD_DIR}/changelog.Debian.gz")

# Strip as a distribution's packaging does: the compiler's notes in .comment
# go too, which plain strip keeps.
install(CODE "
  set(program \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/sympath\")
  if(CMAKE_INSTALL_DO_STRIP AND EXISTS \"\${program}\")
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment \"\${program}\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()")

install(FILES "${SYMPATH_DOC_BUILD_DIR}/sympath.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

# The completions go where each shell looks for the completions of installed
# programs: bash-completion loads share/bash-completion/completions on
# demand; fish reads share/fish/vendor_completions.d; zsh reads
# share/zsh/site-functions, and a distribution's own packages use
# share/zsh/vendor-completions under /usr. Which of the two zsh directories
# is decided when installing, by the prefix of the installation, since
# cmake --install --prefix may give another than the configured one.
set(zsh_help "Directory for the zsh completion, relative to the prefix (empty: by the prefix of the installation)")
# A build tree configured when the directory was fixed by the configured
# prefix holds that default in its cache, under the old description; it was
# no choice of the user's, so it gives way to the new default.
get_property(zsh_old_help CACHE SYMPATH_ZSH_COMPLETION_DIR PROPERTY HELPSTRING)
if(zsh_old_help STREQUAL "Directory for the zsh completion, relative to the prefix")
  set_property(CACHE SYMPATH_ZSH_COMPLETION_DIR PROPERTY VALUE "")
  set_property(CACHE SYMPATH_ZSH_COMPLETION_DIR PROPERTY HELPSTRING "${zsh_help}")
endif()
set(SYMPATH_ZSH_COMPLETION_DIR "" CACHE STRING "${zsh_help}")
set(SYMPATH_FISH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d" CACHE STRING
    "Directory for the fish completion, relative to the prefix")
install(FILES "${PROJECT_SOURCE_DIR}/completions/sympath"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")
if(SYMPATH_ZSH_COMPLETION_DIR)
  install(FILES "${PROJECT_SOURCE_DIR}/completions/_sympath" DESTINATION "${SYMPATH_ZSH_COMPLETION_DIR}")
else()
  # file(INSTALL) applies DESTDIR and records the file in the manifest, as
  # install(FILES) does.
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(sympath_zsh_dir \"${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions\")
    else()
      set(sympath_zsh_dir \"${CMAKE_INSTALL_DATADIR}/zsh/site-functions\")
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${sympath_zsh_dir}\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES \"${PROJECT_SOURCE_DIR}/completions/_sympath\")")
endif()
install(FILES "${PROJECT_SOURCE_DIR}/completions/sympath.fish"
        DESTINATION "${SYMPATH_FISH_COMPLETION_DIR}")

install(FILES "${PROJECT_SOURCE_DIR}/debian/copyright" "${SYMPATH_DOC_BUILD_DIR}/changelog.gz"
              "${SYMPATH_DOC_BUILD_DIR}/NEWS.gz"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
# The changelog of the Debian package and what lintian is to overlook in it
# belong to the package alone.
install(FILES "${SYMPATH_DOC_BUILD_DIR}/changelog.Debian.gz" DESTINATION "${CMAKE_INSTALL_DOCDIR}"
        COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES "${PROJECT_SOURCE_DIR}/debian/sympath.lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" RENAME sympath
        COMPONENT deb EXCLUDE_FROM_ALL)

# cmake --build <build dir> --target uninstall removes what the last
# cmake --install from the build tree installed (DESTDIR applies as it did).
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} "-DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt"
          "-DINSTALL_INFO=${SYMPATH_INSTALL_INFO}"
          -P "${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake"
  COMMENT "Removing the installed files"
  VERBATIM)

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
# The modes of the package's members are the same whatever the umask.
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package_modes.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package_modes.cmake")
# The package holds the files of every installation and its own changelog.
# Naming the components keeps the packaging's installation from writing the
# build tree's install_manifest.txt, which the target "uninstall" reads.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};${CMAKE_INSTALL_DEFAULT_COMPONENT_NAME};/"
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};deb;/")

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
# Linked with the shared liburing (SYMPATH_LIBURING_STATIC=OFF), it needs
# that library's package too.
if(SYMPATH_LIBURING_DEPENDS)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${SYMPATH_LIBURING_DEPENDS}")
endif()
# A 32-bit build makes an i386 package whatever the build machine is.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()

# The package is the same bytes whenever and wherever it is made: every
# time stamp in it is SOURCE_DATE_EPOCH, which cpack reads from its
# environment. When it is not set there, it is the time of the last commit
# of the source tree, or, outside a git checkout (an unpacked source
# archive), the time the package's changelog was last changed.
set(CPACK_SYMPATH_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_SYMPATH_CATALOGUE_DIR "${SYMPATH_CATALOGUE_DIR}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_BINARY_DIR}/CPackProject.cmake")
file(CONFIGURE OUTPUT "${CPACK_PROJECT_CONFIG_FILE}" CONTENT [==[
# Generated by cmake/packaging.cmake; read by cpack.

# The Debian package puts the installed tree under /usr; a build configured
# for another prefix would look for its catalogues elsewhere, and its
# manuals name that place.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT (CPACK_SYMPATH_INSTALL_PREFIX STREQUAL "/usr"
   AND CPACK_SYMPATH_CATALOGUE_DIR STREQUAL "/usr/share/locale"))
  # A leading space keeps the reason on one line.
  message(FATAL_ERROR " The Debian package installs under /usr, but this build is configured for "
    "the prefix ${CPACK_SYMPATH_INSTALL_PREFIX} (catalogues in ${CPACK_SYMPATH_CATALOGUE_DIR}): "
    "configure it with -DCMAKE_INSTALL_PREFIX=/usr.")
endif()

# Whether the source tree is a git checkout of its own, and not, say, an
# unpacked source archive inside another one's build tree.
set(sympath_checkout FALSE)
execute_process(COMMAND git -C "@PROJECT_SOURCE_DIR@" rev-parse --show-toplevel
                OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status ERROR_QUIET)
if(status EQUAL 0 AND NOT top STREQUAL "")
  file(REAL_PATH "${top}" top)
  file(REAL_PATH "@PROJECT_SOURCE_DIR@" source_dir)
  if(top STREQUAL source_dir)
    set(sympath_checkout TRUE)
  endif()
endif()

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "")
  if(sympath_checkout)
    execute_process(COMMAND git -C "@PROJECT_SOURCE_DIR@" log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    file(TIMESTAMP "@PROJECT_SOURCE_DIR@/debian/changelog" epoch "%s" UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()

# The source archive (target package_source) holds sympath-VERSION/ with the
# files that git tracks, as they are in the work tree; outside a checkout,
# the source tree less its build trees in build/.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
  if(sympath_checkout)
    set(tracked "@CMAKE_BINARY_DIR@/source-package-tree")
    file(REMOVE_RECURSE "${tracked}")
    file(MAKE_DIRECTORY "${tracked}")
    execute_process(
      COMMAND sh -c "git ls-files -z | tar --null -T - -cf - | tar -xf - -C \"$1\"" sh "${tracked}"
      WORKING_DIRECTORY "@PROJECT_SOURCE_DIR@" COMMAND_ERROR_IS_FATAL ANY)
    set(CPACK_INSTALLED_DIRECTORIES "${tracked};/")
    set(CPACK_IGNORE_FILES "")
  else()
    # The patterns are matched against absolute names: anchored at the
    # source tree, which may itself lie below a directory named build.
    string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" source_pattern "@PROJECT_SOURCE_DIR@")
    set(CPACK_IGNORE_FILES "^${source_pattern}/build/" "^${source_pattern}/[.]git")
  endif()
endif()
]==] @ONLY)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "sympath-${PROJECT_VERSION}")

include(CPack)

if(NOT SYMPATH_CATALOGUE_DIR STREQUAL "/usr/${CMAKE_INSTALL_LOCALEDIR}")
  message(STATUS "This build reads its catalogues from ${SYMPATH_CATALOGUE_DIR}; a Debian package "
                 "is made from a build configured with -DCMAKE_INSTALL_PREFIX=/usr.")
endif()

if(SYMPATH_TESTS)
  if(TARGET package_test)
    set(liburing_depends "")
    if(SYMPATH_LIBURING_DEPENDS)
      set(liburing_depends ", ${SYMPATH_LIBURING_DEPENDS}")
    endif()
    target_compile_definitions(package_test PRIVATE
      CPACK_CONFIG="${CMAKE_BINARY_DIR}/CPackConfig.cmake"
      CATALOGUE_BUILD_DIR="${SYMPATH_CATALOGUE_BUILD_DIR}"
      PACKAGE_LIBC_VERSION="${SYMPATH_LIBC_VERSION}"
      PACKAGE_LIBURING_DEPENDS="${liburing_depends}"
      PACKAGE_CHANGELOG="${PROJECT_SOURCE_DIR}/debian/changelog"
      CONFIGURED_PREFIX="${CMAKE_INSTALL_PREFIX}"
      MANUAL_PAGE="${SYMPATH_MANUAL_PAGE}"
      PACKAGE_HARDENED=$<BOOL:${SYMPATH_HARDENING}>)
  endif()
  if(TARGET install_test)
    target_compile_definitions(install_test PRIVATE
      BUILD_DIR="${CMAKE_BINARY_DIR}"
      INSTALL_LOCALEDIR="$<$<BOOL:${SYMPATH_INSTALL_CATALOGUES}>:${CMAKE_INSTALL_LOCALEDIR}>"
      INSTALL_INFODIR="${CMAKE_INSTALL_INFODIR}"
      INSTALL_MANDIR="${CMAKE_INSTALL_MANDIR}"
      INSTALL_DOCDIR="${CMAKE_INSTALL_DOCDIR}"
      ZSH_COMPLETION_DIR="${SYMPATH_ZSH_COMPLETION_DIR}"
      DATADIR="${CMAKE_INSTALL_DATADIR}"
      FISH_COMPLETION_DIR="${SYMPATH_FISH_COMPLETION_DIR}")
    add_dependencies(install_test catalogues compressed_docs)
    if(TARGET info_manual)
      add_dependencies(install_test info_manual)
    endif()
  endif()
  # The tests that install from the build tree write its install_manifest.txt
  # and so take turns.
  set(lock_script "# Generated by cmake/packaging.cmake.\n")
  foreach(name binary_test install_test)
    string(APPEND lock_script
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES RESOURCE_LOCK install_manifest)\nendif()\n")
  endforeach()
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/install_locks.cmake" CONTENT "${lock_script}" @ONLY)
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}/tests" APPEND PROPERTY
    TEST_INCLUDE_FILES "${CMAKE_BINARY_DIR}/install_locks.cmake")
endif()
