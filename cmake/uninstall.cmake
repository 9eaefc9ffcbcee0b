# Removes what the last installation from a build tree put in place, as its
# manifest lists it (cmake --install writes <build dir>/install_manifest.txt),
# under DESTDIR when it is set, as the installation was. The directories are
# left: others may share them. Run by the target "uninstall" with
# -DMANIFEST=<manifest> and -DINSTALL_INFO=<install-info, or empty>.
#
# The entry that the installation added to the index of its info directory
# (share/info/dir, not in the manifest: the index is shared) goes too, and
# the index with it when no other entry is left in it.

if(NOT EXISTS "${MANIFEST}")
  message(STATUS "${MANIFEST} does not exist: nothing was installed from this build tree.")
  return()
endif()
file(STRINGS "${MANIFEST}" installed)
foreach(file IN LISTS installed)
  set(path "$ENV{DESTDIR}${file}")
  get_filename_component(info_dir "${file}" DIRECTORY)
  if(file MATCHES "/toolbelt[.]info[.]gz$" AND "$ENV{DESTDIR}" STREQUAL "" AND INSTALL_INFO
     AND EXISTS "${info_dir}/dir")
    message(STATUS "Removing the manual from: ${info_dir}/dir")
    execute_process(COMMAND "${INSTALL_INFO}" --delete "--info-dir=${info_dir}" "${file}"
                    OUTPUT_QUIET)
    file(STRINGS "${info_dir}/dir" entries REGEX "^[*] [^:]+:")
    list(FILTER entries EXCLUDE REGEX "^[*] Menu:")
    if(NOT entries)
      message(STATUS "Removing: ${info_dir}/dir, which lists no other manual")
      file(REMOVE "${info_dir}/dir")
    endif()
  endif()
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
  else()
    message(STATUS "Not there: ${path}")
  endif()
endforeach()
file(REMOVE "${MANIFEST}")
