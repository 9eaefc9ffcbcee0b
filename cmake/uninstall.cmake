# Removes what the last installation from a build tree put in place, as its
# manifest lists it (cmake --install writes <build dir>/install_manifest.txt),
# under DESTDIR when it is set, as the installation was. The directories are
# left: others may share them. Run by the target "uninstall" with
# -DMANIFEST=<manifest>.

if(NOT EXISTS "${MANIFEST}")
  message(STATUS "${MANIFEST} does not exist: nothing was installed from this build tree.")
  return()
endif()
file(STRINGS "${MANIFEST}" installed)
foreach(file IN LISTS installed)
  set(path "$ENV{DESTDIR}${file}")
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
  else()
    message(STATUS "Not there: ${path}")
  endif()
endforeach()
file(REMOVE "${MANIFEST}")
