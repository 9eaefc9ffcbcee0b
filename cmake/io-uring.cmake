# io_uring for the resolver's window of names, where liburing is to be had.
#
# The window hands the kernel its opens together through io_uring. liburing
# is linked statically, so that the program still needs only the C library at
# run time; where no static liburing links for the target (the 32-bit build
# on a machine with only the native library, say), the window opens its names
# one system call at a time, as it does at run time when the kernel refuses
# io_uring. The configure says which in one line.
#
# Sets SYMPATH_IO_URING (ON or OFF) and, when ON, the imported target
# sympath_liburing.

include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

find_path(SYMPATH_LIBURING_INCLUDE_DIR liburing.h)
find_library(SYMPATH_LIBURING_STATIC NAMES liburing.a)
set(SYMPATH_IO_URING OFF)
if(SYMPATH_LIBURING_INCLUDE_DIR AND SYMPATH_LIBURING_STATIC)
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_INCLUDES "${SYMPATH_LIBURING_INCLUDE_DIR}")
  set(CMAKE_REQUIRED_LIBRARIES "${SYMPATH_LIBURING_STATIC}")
  set(CMAKE_REQUIRED_QUIET ON)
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
]] SYMPATH_LIBURING_LINKS)
  cmake_pop_check_state()
  if(SYMPATH_LIBURING_LINKS)
    set(SYMPATH_IO_URING ON)
  endif()
endif()

if(SYMPATH_IO_URING)
  add_library(sympath_liburing STATIC IMPORTED)
  set_target_properties(sympath_liburing PROPERTIES
    IMPORTED_LOCATION "${SYMPATH_LIBURING_STATIC}"
    INTERFACE_INCLUDE_DIRECTORIES "${SYMPATH_LIBURING_INCLUDE_DIR}")
  message(STATUS "io_uring: the window of names opens through the static ${SYMPATH_LIBURING_STATIC}")
else()
  message(STATUS "io_uring: no static liburing links for this target (Debian package liburing-dev);"
                 " the window of names opens one name at a time")
endif()
