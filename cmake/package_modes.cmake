# Read by cpack twice (CPACK_PRE_BUILD_SCRIPTS, CPACK_POST_BUILD_SCRIPTS),
# so that every mode in the package is the one a distribution's package
# has, whatever the umask of the one who makes it.
#
# Before it packs: the staging tree's directories and programs get 0755 and
# its other files 0644 (cpack makes the directories by the umask, and its
# CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS does not reach them all).
#
# After it packs: the members of the package's ar archive, which cpack
# gives the modes of the files it wrote them from, get 0644, written into
# the mode field of each member's header (bytes 40 to 47 of 60).
if(NOT CPACK_PACKAGE_FILES)
  execute_process(COMMAND chmod -R u=rwX,go=rX "${CPACK_TEMPORARY_DIRECTORY}"
                  COMMAND_ERROR_IS_FATAL ANY)
  return()
endif()
set(mode_field "${CPACK_TEMPORARY_DIRECTORY}/ar-member-mode")
file(WRITE "${mode_field}" "100644  ")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "[.]deb$")
    continue()
  endif()
  file(SIZE "${package}" total)
  # After the archive's signature, "!<arch>\n"; a member's data is padded
  # to an even length.
  set(at 8)
  while(at LESS total)
    file(READ "${package}" header OFFSET ${at} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 size)
    string(STRIP "${size}" size)
    if(NOT size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no ar member header at byte ${at}")
    endif()
    math(EXPR mode_at "${at} + 40")
    execute_process(COMMAND dd "of=${package}" bs=1 seek=${mode_at} conv=notrunc status=none
                    INPUT_FILE "${mode_field}" COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR at "${at} + 60 + ${size} + ${size} % 2")
  endwhile()
endforeach()
file(REMOVE "${mode_field}")
