# Extracts the messages of the program's sources into a template, run as
#   cmake -DPARAMS=params.cmake -DWORK_DIR=... -DTEMPLATE=... [-DCHECK=ON]
#         -P po-extract.cmake
# where params.cmake, written by po.cmake, sets SOURCE_DIR, XGETTEXT,
# PACKAGE_NAME, PACKAGE_VERSION, BUGS_ADDRESS, COPYRIGHT_HOLDER and SETTINGS,
# the build settings as a list of NAME=VALUE.
#
# Some messages are written with a build setting inside them, as in
#   _("Report any translation bugs to <" TRANSLATION_TEAM_URL ">\n")
# and the program looks up the whole text, URL included. xgettext does not
# expand macros and would cut such a message at the macro, so the sources are
# first copied with every setting replaced by its string literal, line for
# line, and xgettext reads the copies; the references in the template still
# name the real files and lines.
#
# Without CHECK the template is written to TEMPLATE, but only when it differs
# from the one there in more than its creation date, so that regenerating an
# unchanged template leaves the source tree clean. With CHECK=ON nothing is
# written: the script fails when TEMPLATE differs from a fresh extraction.

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED PARAMS)
  message(FATAL_ERROR "po-extract: PARAMS is not set")
endif()
include("${PARAMS}")

foreach(var SOURCE_DIR WORK_DIR TEMPLATE XGETTEXT PACKAGE_NAME PACKAGE_VERSION
            BUGS_ADDRESS COPYRIGHT_HOLDER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "po-extract: ${var} is not set")
  endif()
endforeach()

file(GLOB sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/lib/*/*.cpp" "${SOURCE_DIR}/src/*.cpp")
list(SORT sources)
if(NOT sources)
  message(FATAL_ERROR "po-extract: no sources under ${SOURCE_DIR}")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
foreach(source ${sources})
  file(READ "${SOURCE_DIR}/${source}" text)
  foreach(setting ${SETTINGS})
    string(FIND "${setting}" "=" at)
    string(SUBSTRING "${setting}" 0 ${at} name)
    math(EXPR value_at "${at} + 1")
    string(SUBSTRING "${setting}" ${value_at} -1 value)
    # The value as a C string literal, then made safe as a replacement text.
    string(REPLACE "\\" "\\\\" literal "${value}")
    string(REPLACE "\"" "\\\"" literal "${literal}")
    set(literal "\"${literal}\"")
    string(REPLACE "\\" "\\\\" replacement "${literal}")
    # The name as a whole word only; run twice so that two uses separated by
    # a single character are both replaced.
    foreach(pass 1 2)
      string(REGEX REPLACE "([^A-Za-z0-9_])${name}([^A-Za-z0-9_])"
             "\\1${replacement}\\2" text "${text}")
    endforeach()
  endforeach()
  file(WRITE "${WORK_DIR}/${source}" "${text}")
endforeach()

set(fresh "${WORK_DIR}/fresh.pot")
execute_process(
  COMMAND "${XGETTEXT}" --language=C++ --from-code=UTF-8 -k_ -kN_
          --add-comments=TRANSLATORS: --no-wrap --add-location=file "--package-name=${PACKAGE_NAME}"
          "--package-version=${PACKAGE_VERSION}" "--msgid-bugs-address=${BUGS_ADDRESS}"
          "--copyright-holder=${COPYRIGHT_HOLDER}" "--output=${fresh}" ${sources}
  WORKING_DIRECTORY "${WORK_DIR}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "po-extract: xgettext failed")
endif()

# The template without its creation date, the one line that changes with
# every run.
function(undated_template path out)
  file(READ "${path}" text)
  string(REGEX REPLACE "\"POT-Creation-Date: [^\"]*\"\n" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

undated_template("${fresh}" fresh_text)
set(current_text "")
if(EXISTS "${TEMPLATE}")
  undated_template("${TEMPLATE}" current_text)
endif()

if(CHECK)
  if(NOT current_text STREQUAL fresh_text)
    execute_process(COMMAND diff -u "${TEMPLATE}" "${fresh}")
    message(FATAL_ERROR
      "${TEMPLATE} does not match the messages of the sources; "
      "regenerate it with the build target pot and update the translations")
  endif()
  message(STATUS "${TEMPLATE} matches the sources")
elseif(current_text STREQUAL fresh_text)
  message(STATUS "${TEMPLATE} is up to date")
else()
  file(COPY_FILE "${fresh}" "${TEMPLATE}")
  message(STATUS "Wrote ${TEMPLATE}")
endif()
