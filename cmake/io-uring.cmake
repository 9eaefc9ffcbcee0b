# io_uring for the resolver's window of names, where liburing is to be had.
#
# The window hands the kernel its opens together through io_uring. Two
# switches say how:
#   SYMPATH_IO_URING         ON (the default): with liburing where it links
#                            for the target; OFF: without it.
#   SYMPATH_LIBURING_STATIC  ON (the default): the static liburing.a is
#                            linked in, so that the program still needs only
#                            the C library at run time; OFF: the shared
#                            liburing, which the package then depends on.
# Without io_uring (switched off, or no liburing links for the target: the
# 32-bit build on a machine with only the native library, say), the window
# opens its names one system call at a time, as it does at run time when the
# kernel refuses io_uring.
#
# Sets SYMPATH_IO_URING_STATE to the configure's word on it and, when
# io_uring is used, the imported target sympath_liburing and
# SYMPATH_LIBURING_DEPENDS and SYMPATH_LIBURING_SONAME, the package's
# dependency on a shared liburing and the library's name (both empty when
# it is linked statically).

include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

option(SYMPATH_IO_URING "Open the window of names through io_uring, where liburing links" ON)
# A build tree configured when this name held the path of the static
# library keeps that path in its cache; it was no choice of the user's.
get_property(static_type CACHE SYMPATH_LIBURING_STATIC PROPERTY TYPE)
if(static_type STREQUAL "FILEPATH")
  unset(SYMPATH_LIBURING_STATIC CACHE)
endif()
option(SYMPATH_LIBURING_STATIC "Link liburing statically (OFF: the shared library)" ON)

set(SYMPATH_LIBURING_DEPENDS "")
set(SYMPATH_LIBURING_SONAME "")
set(SYMPATH_IO_URING_STATE "off (SYMPATH_IO_URING=OFF)")
if(SYMPATH_IO_URING)
  find_path(SYMPATH_LIBURING_INCLUDE_DIR liburing.h)
  if(SYMPATH_LIBURING_STATIC)
    find_library(SYMPATH_LIBURING_ARCHIVE NAMES liburing.a)
    set(library "${SYMPATH_LIBURING_ARCHIVE}")
    set(kind static)
  else()
    find_library(SYMPATH_LIBURING_SHARED NAMES liburing.so)
    set(library "${SYMPATH_LIBURING_SHARED}")
    set(kind shared)
  endif()
  set(links OFF)
  if(SYMPATH_LIBURING_INCLUDE_DIR AND library)
    cmake_push_check_state(RESET)
    set(CMAKE_REQUIRED_INCLUDES "${SYMPATH_LIBURING_INCLUDE_DIR}")
    set(CMAKE_REQUIRED_LIBRARIES "${library}")
    set(CMAKE_REQUIRED_QUIET ON)
    # The result is kept per library, so that a switch between the two
    # checks again.
    string(MAKE_C_IDENTIFIER "SYMPATH_LIBURING_LINKS_${library}" result)
    check_cxx_source_compiles([[
#include <liburing.h>
int main()
{
    struct io_uring ring;
    if (io_uring_queue_init(8, &ring, 0) != 0)
        return 1;
    struct io_uring_sqe *sqe = io_uring_get_sqe(&ring);
    io_uring_prep_openat2(sqe, 0, "/", nullptr);
    io_uring_queue_exit(&ring);
    return 0;
}
]] ${result})
    cmake_pop_check_state()
    set(links ${${result}})
  endif()
  if(links)
    if(SYMPATH_LIBURING_STATIC)
      add_library(sympath_liburing STATIC IMPORTED)
      set(SYMPATH_IO_URING_STATE "on, liburing linked statically (${library})")
    else()
      add_library(sympath_liburing SHARED IMPORTED)
      # The package that holds the shared library: liburing.so.2.3 is
      # Debian's liburing2, from version 2.3.
      file(REAL_PATH "${library}" real_library)
      get_filename_component(real_name "${real_library}" NAME)
      set(SYMPATH_LIBURING_SONAME liburing.so.2)
      set(SYMPATH_LIBURING_DEPENDS "liburing2")
      if(real_name MATCHES "^liburing[.]so[.]([0-9]+)[.]([0-9]+)")
        set(SYMPATH_LIBURING_SONAME "liburing.so.${CMAKE_MATCH_1}")
        set(SYMPATH_LIBURING_DEPENDS
            "liburing${CMAKE_MATCH_1} (>= ${CMAKE_MATCH_1}.${CMAKE_MATCH_2})")
      endif()
      set(SYMPATH_IO_URING_STATE "on, the shared liburing (${library})")
    endif()
    set_target_properties(sympath_liburing PROPERTIES
      IMPORTED_LOCATION "${library}"
      INTERFACE_INCLUDE_DIRECTORIES "${SYMPATH_LIBURING_INCLUDE_DIR}")
  else()
    set(SYMPATH_IO_URING_STATE
        "off: no ${kind} liburing links for this target (Debian package liburing-dev)")
  endif()
endif()
