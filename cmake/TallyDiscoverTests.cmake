# tally_discover_tests(<target> [WORKING_DIRECTORY <dir>] [PREFIX <prefix>] [DISCOVERY_TIMEOUT <seconds>]
#                      [ENVIRONMENT <var=value>...])
#
# Makes each test and benchmark of a testkit suite a CTest case of its own.
# After every build of <target>, the suite is asked for its names with
# `-test.list=.*` (run in <dir>, the default being the current source
# directory), and a case is registered per name, run in <dir>:
#
#   <prefix>/TestX       <target> -test.run=^TestX$
#   <prefix>/BenchmarkY  <target> -test.run=^$ -test.bench=^BenchmarkY$ -test.benchtime=1x
#
# <prefix> is the target's name by default. Examples and fuzz targets (over
# their seeds and kept inputs) run like tests.
# ENVIRONMENT sets variables for every case (not for the listing). A target
# may be discovered more than once, each time with a prefix of its own.
# In a cross build both the listing and the cases run under
# CMAKE_CROSSCOMPILING_EMULATOR.
# The cases live in a file that CTest includes when it starts, so a new
# test in the suite is a new case after the next build, with no new
# configuration. Until the first build, CTest shows one case,
# <prefix>_NOT_BUILT, that fails.

set(_TALLY_DISCOVER_TESTS_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(tally_discover_tests target)
  cmake_parse_arguments(ARG "" "WORKING_DIRECTORY;PREFIX;DISCOVERY_TIMEOUT" "ENVIRONMENT" ${ARGN})
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  if(NOT ARG_PREFIX)
    set(ARG_PREFIX "${target}")
  endif()
  if(NOT ARG_DISCOVERY_TIMEOUT)
    set(ARG_DISCOVERY_TIMEOUT 60)
  endif()
  string(MAKE_C_IDENTIFIER "${ARG_PREFIX}" file_stem)
  set(cases_file "${CMAKE_CURRENT_BINARY_DIR}/${file_stem}_cases.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${file_stem}_include.cmake")
  # Lists go to the script with their semicolons kept.
  string(REPLACE ";" "$<SEMICOLON>" emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  string(REPLACE ";" "$<SEMICOLON>" environment "${ARG_ENVIRONMENT}")

  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}"
            -D "TALLY_SUITE=$<TARGET_FILE:${target}>"
            -D "TALLY_SUITE_DIR=${ARG_WORKING_DIRECTORY}"
            -D "TALLY_PREFIX=${ARG_PREFIX}"
            -D "TALLY_CASES_FILE=${cases_file}"
            -D "TALLY_TIMEOUT=${ARG_DISCOVERY_TIMEOUT}"
            -D "TALLY_EMULATOR=${emulator}"
            -D "TALLY_ENVIRONMENT=${environment}"
            -P "${_TALLY_DISCOVER_TESTS_SCRIPT}"
    BYPRODUCTS "${cases_file}"
    VERBATIM)

  file(WRITE "${include_file}"
    "if(EXISTS [==[${cases_file}]==])\n"
    "  include([==[${cases_file}]==])\n"
    "else()\n"
    "  add_test([==[${ARG_PREFIX}_NOT_BUILT]==] [==[${ARG_PREFIX}_NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# Run as a script after a build: lists the suite and writes the cases.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED TALLY_CASES_FILE)
  execute_process(
    COMMAND ${TALLY_EMULATOR} "${TALLY_SUITE}" "-test.list=.*"
    WORKING_DIRECTORY "${TALLY_SUITE_DIR}"
    TIMEOUT ${TALLY_TIMEOUT}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE listed
    ERROR_VARIABLE complaint)
  if(NOT status EQUAL 0)
    file(REMOVE "${TALLY_CASES_FILE}")
    message(FATAL_ERROR "${TALLY_SUITE} -test.list=.* failed (${status}): ${complaint}")
  endif()

  set(cases "# The cases of ${TALLY_SUITE}, written after its last build.\n")
  set(command "")
  foreach(word IN LISTS TALLY_EMULATOR)
    string(APPEND command "[==[${word}]==] ")
  endforeach()
  string(APPEND command "[==[${TALLY_SUITE}]==]")
  set(properties "WORKING_DIRECTORY [==[${TALLY_SUITE_DIR}]==]")
  if(TALLY_ENVIRONMENT)
    string(APPEND properties " ENVIRONMENT [==[${TALLY_ENVIRONMENT}]==]")
  endif()
  string(REPLACE "\n" ";" names "${listed}")
  foreach(name IN LISTS names)
    if(name STREQUAL "")
      continue()
    endif()
    # The name as a regular expression that matches only itself.
    string(REGEX REPLACE "([][.*+?^$(){}|\\\\])" "\\\\\\1" literal "${name}")
    if(name MATCHES "^Benchmark")
      set(args "[==[-test.run=^$]==] [==[-test.bench=^${literal}$]==] [==[-test.benchtime=1x]==]")
    else()
      set(args "[==[-test.run=^${literal}$]==]")
    endif()
    string(APPEND cases
      "add_test([==[${TALLY_PREFIX}/${name}]==] ${command} ${args})\n"
      "set_tests_properties([==[${TALLY_PREFIX}/${name}]==] PROPERTIES ${properties})\n")
  endforeach()
  file(WRITE "${TALLY_CASES_FILE}" "${cases}")
endif()
