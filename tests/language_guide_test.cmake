# The README's first step for adding a language, followed word for word on
# a machine that lacks the language's locale: the catalogue it makes takes
# a translation that is not ASCII. Run with
#   cmake -DREADME=<README.md> -DWORK_DIR=<scratch directory> -DMSGFMT=<msgfmt> -P <this file>
cmake_minimum_required(VERSION 3.25)

file(STRINGS "${README}" steps REGEX "^1[.] `msginit ")
list(LENGTH steps count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "the README has ${count} first steps for adding a language, wanted one")
endif()
string(REGEX REPLACE "^1[.] `(.*)`$" "\\1" command "${steps}")
message(STATUS "the first step: ${command}")

get_filename_component(source_dir "${README}" DIRECTORY)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/po")
file(COPY "${source_dir}/po/toolbelt.pot" DESTINATION "${WORK_DIR}/po")
# No locale but C, as on a machine that has not generated es_ES.UTF-8.
execute_process(COMMAND env -i PATH=/usr/bin:/bin LC_ALL=C LOCPATH=/nonexistent sh -c "${command}"
                WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT EXISTS "${WORK_DIR}/po/es.po")
  message(FATAL_ERROR "the first step failed (${status})")
endif()

# One translation that is not ASCII: the opening quotation mark.
file(READ "${WORK_DIR}/po/es.po" po)
string(REPLACE "msgid \"`\"\nmsgstr \"\"" "msgid \"`\"\nmsgstr \"«\"" translated "${po}")
if(translated STREQUAL po)
  message(FATAL_ERROR "no message \"`\" in the catalogue")
endif()
file(WRITE "${WORK_DIR}/po/es.po" "${translated}")
execute_process(COMMAND "${MSGFMT}" --check -o "${WORK_DIR}/es.mo" "${WORK_DIR}/po/es.po"
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "msgfmt --check refuses the catalogue with a translation that is not ASCII:\n${errors}")
endif()
message(STATUS "the catalogue of the first step takes a translation that is not ASCII")
