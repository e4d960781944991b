# Included by ctest (see qm_add_gtest): registers one CTest test per
# GoogleTest suite of an executable, named <target>/<suite>, which runs the
# suite's cases in one process. A process per case costs a second or two of
# start and exit under the sanitizers, more than most cases; gtest's own
# output still names every case and every failure ("[ RUN ]" before each
# case, so a crash or a hang names the case it stopped in).
#
# The list is read from the executable when it is newer than the file that
# holds the registrations (the executable's cases are known only once built).
#
# A suite's time limit grows with its cases: 300 s for the first, as one case
# had on its own, and two minutes for each further one (threaded suites with
# real peers under the thread sanitizer on a machine at load 80 took up to
# 100 s per case). The limit only catches hangs; each wait inside a case has
# its own hang guard.

# qm_gtest_suites(EXECUTABLE exe TARGET name WORKING_DIRECTORY dir
#                 TESTS_FILE file [LABELS label...])
function(qm_gtest_suites)
  cmake_parse_arguments(ARG "" "EXECUTABLE;TARGET;WORKING_DIRECTORY;TESTS_FILE" "LABELS" ${ARGN})
  execute_process(COMMAND "${ARG_EXECUTABLE}" --gtest_list_tests
                  WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}"
                  OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE status
                  TIMEOUT 120)
  set(script "")
  if(NOT status EQUAL 0)
    # A test that fails and says why, instead of silently running nothing.
    string(REPLACE "\n" " " errors "${status} ${errors}")
    string(APPEND script
           "add_test([==[${ARG_TARGET}/NOT_LISTED]==] [==[${CMAKE_COMMAND}]==] -E echo "
           "[==[${ARG_EXECUTABLE} --gtest_list_tests failed: ${errors}]==])\n"
           "set_tests_properties([==[${ARG_TARGET}/NOT_LISTED]==] PROPERTIES WILL_FAIL TRUE)\n")
    file(WRITE "${ARG_TESTS_FILE}" "${script}")
    return()
  endif()
  # Suite lines start in the first column ("Suite." or "Prefix/Suite/0.",
  # maybe followed by "  # TypeParam = ..."); case lines are indented.
  string(REPLACE ";" "\\;" listed "${listed}")
  string(REPLACE "\n" ";" lines "${listed}")
  set(suite "")
  set(cases 0)
  set(suites "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
      if(suite AND cases GREATER 0)
        list(APPEND suites "${suite}|${cases}")
      endif()
      set(suite "${CMAKE_MATCH_1}")
      set(cases 0)
    elseif(line MATCHES "^  ([^ ]+)" AND NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      math(EXPR cases "${cases} + 1")
    endif()
  endforeach()
  if(suite AND cases GREATER 0)
    list(APPEND suites "${suite}|${cases}")
  endif()
  foreach(entry IN LISTS suites)
    string(REGEX REPLACE "\\|[0-9]+$" "" suite "${entry}")
    string(REGEX REPLACE "^.*\\|" "" cases "${entry}")
    if(suite MATCHES "(^|/)DISABLED_")
      continue()
    endif()
    math(EXPR limit "300 + 120 * (${cases} - 1)")
    set(name "${ARG_TARGET}/${suite}")
    string(APPEND script
           "add_test([==[${name}]==] [==[${ARG_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
           "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${limit}"
           " WORKING_DIRECTORY [==[${ARG_WORKING_DIRECTORY}]==]")
    if(ARG_LABELS)
      string(APPEND script " LABELS [==[${ARG_LABELS}]==]")
    endif()
    string(APPEND script ")\n")
  endforeach()
  file(WRITE "${ARG_TESTS_FILE}" "${script}")
endfunction()
