# The hardening that the build adds to a packager's flags: run with
#   cmake -DHARDENING_OPTIONS=<cmake/hardening_options.cmake> -P <this file>
# Each case is its name, the compiler flags, the linker flags, whether the
# compiler has -fcf-protection, and the options wanted (compile, fortify,
# link), fields parted by "|", options in a field by spaces.
cmake_minimum_required(VERSION 3.25)
include("${HARDENING_OPTIONS}")

set(all_compile "-fPIE -fstack-protector-strong -fstack-clash-protection -fcf-protection")
set(fortify_3 "-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3")
set(all_link "-pie -Wl,-z,relro -Wl,-z,now")
set(cases
  "nothing given, no optimisation|||ON|${all_compile}||${all_link}"
  "optimised|-O2||ON|${all_compile}|${fortify_3}|${all_link}"
  "optimised for size, for debugging, or by -O alone|-Os -Og -O||ON|${all_compile}|${fortify_3}|${all_link}"
  "optimisation turned off last|-O2 -g -O0||ON|${all_compile}||${all_link}"
  "optimisation turned on last|-O0 -O3||ON|${all_compile}|${fortify_3}|${all_link}"
  "a level passed through -Wp|-O2 -Wp,-D_FORTIFY_SOURCE=2||ON|${all_compile}||${all_link}"
  "a level set anew through -Wp|-O2 -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3||ON|${all_compile}||${all_link}"
  "a level among other -Wp options|-O2 -Wp,-D_GLIBCXX_ASSERTIONS,-D_FORTIFY_SOURCE=2||ON|${all_compile}||${all_link}"
  "other -Wp options alone|-O2 -Wp,-D_GLIBCXX_ASSERTIONS -Wp,-DMY_FORTIFY_SOURCE=1||ON|${all_compile}|${fortify_3}|${all_link}"
  "the flags of Fedora|-O2 -flto=auto -ffat-lto-objects -fexceptions -g -grecord-gcc-switches -pipe -Wall -Werror=format-security -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3 -Wp,-D_GLIBCXX_ASSERTIONS -fstack-protector-strong -m64 -mtune=generic -fasynchronous-unwind-tables -fstack-clash-protection -fcf-protection|-Wl,-z,relro -Wl,--as-needed -Wl,-z,now -flto=auto|ON|-fPIE||-pie"
  "no control-flow protection in the compiler|-O2||OFF|-fPIE -fstack-protector-strong -fstack-clash-protection|${fortify_3}|${all_link}"
  "a packager's level 3|-O2 -D_FORTIFY_SOURCE=3||ON|${all_compile}||${all_link}"
  "a packager's level 2, not raised either|-O2 -D_FORTIFY_SOURCE=2 -g||ON|${all_compile}||${all_link}"
  "fortify turned off|-U_FORTIFY_SOURCE||ON|${all_compile}||${all_link}"
  "the flags of a distribution|-g -O2 -ffile-prefix-map=/b=. -fstack-protector-strong -fstack-clash-protection -Wformat -Werror=format-security -fcf-protection -D_FORTIFY_SOURCE=2|-Wl,-z,relro -Wl,-z,now|ON|-fPIE||-pie"
  "the packager's own choices|-fno-stack-protector -fno-stack-clash-protection -fcf-protection=none -fno-PIE -D_FORTIFY_SOURCE=1|-no-pie -Wl,-z,norelro -Wl,-z,lazy|ON|||"
  "another stack protector and PIC|-O2 -fstack-protector-all -fPIC|-Wl,-z,relro,-z,now|ON|-fstack-clash-protection -fcf-protection|${fortify_3}|-pie"
  "macros of similar names|-O2 -DMY_FORTIFY_SOURCE=1 -DX_fstack-protector||ON|${all_compile}|${fortify_3}|${all_link}"
)

set(failures 0)
foreach(case IN LISTS cases)
  # Seven fields, split by hand, since some are empty.
  set(rest "${case}")
  foreach(i RANGE 6)
    string(FIND "${rest}" "|" bar)
    if(bar EQUAL -1)
      set(field_${i} "${rest}")
      set(rest "")
    else()
      string(SUBSTRING "${rest}" 0 ${bar} field_${i})
      math(EXPR after "${bar} + 1")
      string(SUBSTRING "${rest}" ${after} -1 rest)
    endif()
  endforeach()
  sympath_hardening_options(compile fortify link "${field_1}" "${field_2}" "${field_3}")
  set(index 4)
  foreach(kind compile fortify link)
    list(JOIN ${kind} " " got)
    if(NOT got STREQUAL field_${index})
      message(SEND_ERROR "${field_0}: ${kind} options '${got}', wanted '${field_${index}}'")
      math(EXPR failures "${failures} + 1")
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
endforeach()
list(LENGTH cases count)
if(failures EQUAL 0)
  message(STATUS "${count} cases of a packager's flags: the hardening added is as wanted")
endif()
