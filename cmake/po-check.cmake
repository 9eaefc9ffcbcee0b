# Checks one translation against the template, run as
#   cmake -DPO=de.po -DTEMPLATE=toolbelt.pot -DMSGCMP=... -DMSGATTRIB=...
#         -DMSGFMT=... -P po-check.cmake
#
# A translation passes when every message of the template has a translation
# that is neither empty nor fuzzy, it holds no message the template has lost,
# and msgfmt --check accepts it (format directives, header).

cmake_minimum_required(VERSION 3.25)

foreach(var PO TEMPLATE MSGCMP MSGATTRIB MSGFMT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "po-check: ${var} is not set")
  endif()
endforeach()

set(failed FALSE)

# Every message of the template translated; msgcmp counts fuzzy and empty
# translations as missing.
execute_process(COMMAND "${MSGCMP}" "${PO}" "${TEMPLATE}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(SEVERE_ERROR "${PO}: messages of the template are missing, untranslated or fuzzy")
  set(failed TRUE)
endif()

# No message that the sources no longer print (obsolete #~ entries are fine).
execute_process(COMMAND "${MSGCMP}" --use-untranslated "${TEMPLATE}" "${PO}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(SEVERE_ERROR "${PO}: holds messages the template does not have")
  set(failed TRUE)
endif()

# A fuzzy header is not caught above, and msgfmt would skip it.
execute_process(COMMAND "${MSGATTRIB}" --only-fuzzy --no-obsolete "${PO}"
                OUTPUT_VARIABLE fuzzy RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT fuzzy STREQUAL "")
  message(SEVERE_ERROR "${PO}: has fuzzy entries:\n${fuzzy}")
  set(failed TRUE)
endif()

execute_process(COMMAND "${MSGFMT}" --check --output-file=/dev/null "${PO}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(SEVERE_ERROR "${PO}: msgfmt --check fails")
  set(failed TRUE)
endif()

if(failed)
  message(FATAL_ERROR "${PO} is not complete")
endif()
message(STATUS "${PO} is complete")
