# The directory the program reads its message catalogues from.
#
# By default it is the locale directory of the configured installation
# prefix, CMAKE_INSTALL_FULL_LOCALEDIR: /usr/share/locale for the prefix /usr
# of a distribution's build (the presets native and i386, and the Debian
# package), /usr/local/share/locale for CMake's default prefix. The
# catalogues then install relative to the prefix, so that an installation
# writes nothing outside it (DESTDIR aside).
#
# SYMPATH_LOCALEDIR names the directory explicitly. The build tree's own
# catalogue directory (preset dev) lets an uninstalled build speak every
# language of po/.
set(SYMPATH_LOCALEDIR "" CACHE PATH
    "Directory the program reads its message catalogues from (empty: CMAKE_INSTALL_FULL_LOCALEDIR)")

# A build tree configured when the directory was fixed at /usr/share/locale
# still holds that value in its cache, under the old description; it was no
# choice of the user's, so it gives way to the new default.
get_property(localedir_help CACHE SYMPATH_LOCALEDIR PROPERTY HELPSTRING)
if(localedir_help STREQUAL "Directory of the installed message catalogues")
  set_property(CACHE SYMPATH_LOCALEDIR PROPERTY VALUE "")
  set_property(CACHE SYMPATH_LOCALEDIR PROPERTY HELPSTRING
    "Directory the program reads its message catalogues from (empty: CMAKE_INSTALL_FULL_LOCALEDIR)")
  set(SYMPATH_LOCALEDIR "")
endif()

if(SYMPATH_LOCALEDIR)
  set(SYMPATH_CATALOGUE_DIR "${SYMPATH_LOCALEDIR}")
else()
  set(SYMPATH_CATALOGUE_DIR "${CMAKE_INSTALL_FULL_LOCALEDIR}")
endif()
