# Hardening of the shipped program, as a distribution builds its own: a
# position-independent executable, relocations made read-only and bound at
# start-up (-z relro -z now), the C library's checked string and memory
# functions (_FORTIFY_SOURCE=2, which needs the optimiser: not in a build
# without optimisation), and stack protection. None of it changes what the
# program prints; it only ends a process that overruns a buffer.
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
option(SYMPATH_HARDENING "Build the program hardened (PIE, relro, now, fortify, stack protector)"
       ${hardening_default})

if(SYMPATH_HARDENING)
  set(optimised "$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>")
  set(hardening_compile_options -fPIE -fstack-protector-strong
      "$<${optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  set(hardening_link_options -pie -Wl,-z,relro -Wl,-z,now)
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
