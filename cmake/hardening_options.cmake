# sympath_hardening_options(<compile var> <fortify var> <link var>
#                           <compiler flags> <linker flags> <cf-protection supported>)
#
# The hardening options that the build adds to the flags it was given: each
# measure only where the flags say nothing of it, so that a level or a
# choice of the packager's (-D_FORTIFY_SOURCE=3, -fno-stack-protector,
# -fcf-protection=none, -Wl,-z,lazy) is kept as it is, and no option is
# given twice. The defaults are those of today's distributions: a
# position-independent executable, -fstack-protector-strong,
# -fstack-clash-protection, -fcf-protection where the compiler has it,
# _FORTIFY_SOURCE=3, -z relro and -z now.
#
# _FORTIFY_SOURCE needs the optimiser (the C library's checks are made by
# it), so it is added where the flags optimise: their last -O option is
# any but -O0, whatever the build type. A level the packager gives in any
# form is kept as it is: -D_FORTIFY_SOURCE=N, -U_FORTIFY_SOURCE, or the
# same passed to the preprocessor through -Wp, (-Wp,-D_FORTIFY_SOURCE=2,
# -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3). <fortify var> gets those
# options alone. The function reads nothing but its arguments.
function(sympath_hardening_options compile_out fortify_out link_out flags link_flags cf_supported)
  set(flags " ${flags} ")
  set(link_flags " ${link_flags} ")
  set(compile "")
  set(fortify "")
  set(link "")
  string(REGEX MATCHALL " -O[^ ]*" levels "${flags}")
  list(POP_BACK levels level)
  if(level AND NOT level STREQUAL " -O0"
     AND NOT flags MATCHES "( |-Wp,([^ ]*,)?)-[DU] ?_FORTIFY_SOURCE[= ,]")
    set(fortify -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3)
  endif()
  if(NOT flags MATCHES " -f(no-)?(pie|PIE|pic|PIC) ")
    list(APPEND compile -fPIE)
  endif()
  if(NOT flags MATCHES " -f(no-)?stack-protector")
    list(APPEND compile -fstack-protector-strong)
  endif()
  if(NOT flags MATCHES " -f(no-)?stack-clash-protection ")
    list(APPEND compile -fstack-clash-protection)
  endif()
  if(cf_supported AND NOT flags MATCHES " -f(no-)?cf-protection[= ]")
    list(APPEND compile -fcf-protection)
  endif()
  if(NOT link_flags MATCHES " -(no-)?pie ")
    list(APPEND link -pie)
  endif()
  if(NOT link_flags MATCHES "[ ,]-?z[ ,](no)?relro[ ,]")
    list(APPEND link -Wl,-z,relro)
  endif()
  if(NOT link_flags MATCHES "[ ,]-?z[ ,](now|lazy)[ ,]")
    list(APPEND link -Wl,-z,now)
  endif()
  set(${compile_out} "${compile}" PARENT_SCOPE)
  set(${fortify_out} "${fortify}" PARENT_SCOPE)
  set(${link_out} "${link}" PARENT_SCOPE)
endfunction()
