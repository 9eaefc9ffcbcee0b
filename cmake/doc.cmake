# The info manual, doc/toolbelt.texi: the node "sympath invocation" that the
# help text points at. makeinfo (Debian package texinfo) builds it into
# <build dir>/doc/toolbelt.info, which is compressed as the distributions
# ship info files and installed into share/info.
#
# info finds a manual by its entry in the directory's index, share/info/dir
# ("info sympath"). An installation into a prefix adds the entry there with
# install-info (Debian package install-info), where that is installed; a
# staged one, under DESTDIR, and the Debian package leave the index to the
# system, whose package manager keeps it. The target "uninstall" takes the
# entry away again.

find_program(SYMPATH_MAKEINFO makeinfo)
find_program(SYMPATH_GZIP gzip REQUIRED)

set(SYMPATH_DOC_BUILD_DIR "${CMAKE_BINARY_DIR}/doc")

# Compresses a file of the build as the distributions ship documentation:
# gzip -9n, without the name and time stamp, so that the same input always
# gives the same bytes.
function(sympath_gzip input output)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${SYMPATH_DOC_BUILD_DIR}"
    COMMAND sh -c "\"$0\" -9n -c \"$1\" >\"$2\"" "${SYMPATH_GZIP}" "${input}" "${output}"
    DEPENDS "${input}"
    VERBATIM)
endfunction()

set(SYMPATH_INFO_MANUAL "${SYMPATH_DOC_BUILD_DIR}/toolbelt.info")

# Both manuals name the directory the program reads its catalogues from.
# The manual page is man/sympath.1 with @LOCALEDIR@ replaced, a minus sign
# in it written as groff's \-; the info manual gets it as the value
# LOCALEDIR, with Texinfo's special characters escaped.
set(SYMPATH_MANUAL_PAGE "${SYMPATH_DOC_BUILD_DIR}/sympath.1")
string(REPLACE "\\" "\\e" LOCALEDIR "${SYMPATH_CATALOGUE_DIR}")
string(REPLACE "-" "\\-" LOCALEDIR "${LOCALEDIR}")
configure_file("${PROJECT_SOURCE_DIR}/man/sympath.1" "${SYMPATH_MANUAL_PAGE}" @ONLY)
string(REGEX REPLACE "([@{}])" "@\\1" info_localedir "${SYMPATH_CATALOGUE_DIR}")
# Rewritten only when the directory changes, so that the info manual is made
# again then.
file(CONFIGURE OUTPUT "${SYMPATH_DOC_BUILD_DIR}/localedir" CONTENT "${SYMPATH_CATALOGUE_DIR}\n")

if(SYMPATH_MAKEINFO)
  add_custom_command(
    OUTPUT "${SYMPATH_INFO_MANUAL}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${SYMPATH_DOC_BUILD_DIR}"
    COMMAND "${SYMPATH_MAKEINFO}" --no-split "-D" "VERSION ${PROJECT_VERSION}"
            "-D" "LOCALEDIR ${info_localedir}"
            "--output=${SYMPATH_INFO_MANUAL}" "${PROJECT_SOURCE_DIR}/doc/toolbelt.texi"
    DEPENDS "${PROJECT_SOURCE_DIR}/doc/toolbelt.texi" "${SYMPATH_DOC_BUILD_DIR}/localedir"
    COMMENT "Building the info manual"
    VERBATIM)
  sympath_gzip("${SYMPATH_INFO_MANUAL}" "${SYMPATH_INFO_MANUAL}.gz")
  add_custom_target(info_manual ALL DEPENDS "${SYMPATH_INFO_MANUAL}.gz")
  install(FILES "${SYMPATH_INFO_MANUAL}.gz" DESTINATION "${CMAKE_INSTALL_INFODIR}")
  find_program(SYMPATH_INSTALL_INFO install-info)
  if(SYMPATH_INSTALL_INFO)
    install(CODE "
      set(info_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INFODIR}\")
      if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND NOT CPACK_GENERATOR AND EXISTS \"${SYMPATH_INSTALL_INFO}\")
        message(STATUS \"Adding the manual to: \${info_dir}/dir\")
        execute_process(COMMAND \"${SYMPATH_INSTALL_INFO}\" \"--info-dir=\${info_dir}\"
                                \"\${info_dir}/toolbelt.info.gz\"
                        COMMAND_ERROR_IS_FATAL ANY)
        # install-info makes the index by the umask.
        file(CHMOD \"\${info_dir}/dir\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      endif()")
  endif()
else()
  message(WARNING "makeinfo (Debian package texinfo) was not found: the info manual is "
                  "neither built nor installed, and the tests that read it fail.")
endif()

if(SYMPATH_TESTS AND TARGET man_test)
  target_compile_definitions(man_test PRIVATE MANUAL_PAGE="${SYMPATH_MANUAL_PAGE}")
endif()
if(SYMPATH_TESTS AND TARGET doc_test)
  target_compile_definitions(doc_test PRIVATE INFO_MANUAL_DIR="${SYMPATH_DOC_BUILD_DIR}")
  if(TARGET info_manual)
    add_dependencies(doc_test info_manual)
  endif()
endif()
