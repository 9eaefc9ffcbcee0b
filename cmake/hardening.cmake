# Hardening of the shipped program, as a distribution builds its own: a
# position-independent executable, relocations made read-only and bound at
# start-up (-z relro -z now), the C library's checked string and memory
# functions (_FORTIFY_SOURCE=3, which needs the optimiser: wherever the
# flags optimise, whatever the build type), stack protection, stack-clash protection and, where
# the compiler has it, control-flow protection. None of it changes what the
# program prints; it only ends a process that overruns a buffer.
#
# A distribution's own flags (CMAKE_CXX_FLAGS, CMAKE_EXE_LINKER_FLAGS) are
# kept: a measure they already choose, at whatever level, is not given
# again (cmake/hardening_options.cmake).
#
# The parts' libraries are compiled the same way, since the program is
# linked from them, and so is the build of the program that the tests run in
# every language.
# The sanitizer and fuzzing builds leave it out: the checked functions would
# bypass the sanitizers' own interceptors of the same calls.

set(hardening_default ON)
if(SYMPATH_SANITIZE OR SYMPATH_FUZZ)
  set(hardening_default OFF)
endif()
option(SYMPATH_HARDENING "Build the program hardened (PIE, relro, now, fortify, stack protector, stack clash, CET)"
       ${hardening_default})

include("${CMAKE_CURRENT_LIST_DIR}/hardening_options.cmake")
if(SYMPATH_HARDENING)
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-fcf-protection SYMPATH_HAVE_CF_PROTECTION)
  # The flags of each build type, the build's own or each of a
  # multi-configuration generator's: fortify where they optimise.
  if(multi_config)
    set(build_types ${CMAKE_CONFIGURATION_TYPES})
  else()
    set(build_types "${CMAKE_BUILD_TYPE}")
  endif()
  set(fortify_options)
  foreach(build_type IN LISTS build_types)
    string(TOUPPER "${build_type}" type)
    sympath_hardening_options(hardening_compile_options fortify hardening_link_options
      "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${type}}" "${CMAKE_EXE_LINKER_FLAGS}"
      "${SYMPATH_HAVE_CF_PROTECTION}")
    if(fortify AND multi_config)
      list(APPEND fortify_options "$<$<CONFIG:${build_type}>:${fortify}>")
    elseif(fortify)
      list(APPEND fortify_options ${fortify})
    endif()
  endforeach()
  list(APPEND hardening_compile_options ${fortify_options})
  get_property(parts GLOBAL PROPERTY SYMPATH_PARTS)
  set(hardened sympath sympath_testcat)
  foreach(part ${parts})
    list(APPEND hardened sympath_${part})
  endforeach()
  foreach(target ${hardened})
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE ${hardening_compile_options})
    endif()
  endforeach()
  foreach(target sympath sympath_testcat)
    if(TARGET ${target})
      target_link_options(${target} PRIVATE ${hardening_link_options})
    endif()
  endforeach()
endif()

if(SYMPATH_TESTS)
  add_test(NAME hardening.keeps_the_packagers_flags
    COMMAND ${CMAKE_COMMAND} "-DHARDENING_OPTIONS=${CMAKE_CURRENT_LIST_DIR}/hardening_options.cmake"
            -P "${PROJECT_SOURCE_DIR}/tests/hardening_options_test.cmake")
  set_tests_properties(hardening.keeps_the_packagers_flags PROPERTIES LABELS unit)
endif()
if(SYMPATH_TESTS AND TARGET binary_test)
  target_compile_definitions(binary_test PRIVATE PROGRAM_HARDENED=$<BOOL:${SYMPATH_HARDENING}>
    PROGRAM_LIBURING_SONAME="${SYMPATH_LIBURING_SONAME}")
endif()
