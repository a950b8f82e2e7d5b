# How the test presets run the suite: as many tests at once as the machine
# has processors, with no setting of the user's, and a closing summary of
# the tests that did not run for want of a package.
#
# CTest 3.25 runs one test at a time unless told a number, and a preset can
# only hold a fixed one. So the test presets give a large -j and a resource
# file written here, test-processors.json in the build directory, with one
# slot per processor; every test takes one slot ("processors:1" in
# RESOURCE_GROUPS), a test that runs many threads or processes at once as
# many as its PROCESSORS property says (at most all of them). A
# CTEST_PARALLEL_LEVEL in the environment of the configure step gives the
# number of slots instead.
#
# Sets VANTOREL_TEST_SLOTS and adds the slot to VANTOREL_TEST_PROPERTIES
# (for gtest_discover_tests); defines vantorel_processors_for_tests(), which
# gives every test added with add_test in the calling directory its slots
# (defer it to the end of each directory that adds tests).

if("$ENV{CTEST_PARALLEL_LEVEL}" MATCHES "^[1-9][0-9]*$")
  set(VANTOREL_TEST_SLOTS $ENV{CTEST_PARALLEL_LEVEL})
else()
  # nproc counts the processors this process may use (affinity, cgroup
  # quotas do not change it); the host query is the fallback.
  execute_process(COMMAND nproc OUTPUT_VARIABLE VANTOREL_TEST_SLOTS
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE nproc_status)
  if(NOT nproc_status EQUAL 0 OR NOT VANTOREL_TEST_SLOTS MATCHES "^[1-9][0-9]*$")
    cmake_host_system_information(RESULT VANTOREL_TEST_SLOTS QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
endif()
file(WRITE ${CMAKE_BINARY_DIR}/test-processors.json
  "{\"version\": {\"major\": 1, \"minor\": 0},\n"
  " \"local\": [{\"processors\": [{\"id\": \"all\", \"slots\": ${VANTOREL_TEST_SLOTS}}]}]}\n")
message(STATUS "Tests at once under the test presets: ${VANTOREL_TEST_SLOTS}")

# vantorel_test_slots(<processors> <out_var>): the RESOURCE_GROUPS value of
# a test that keeps <processors> processors busy.
function(vantorel_test_slots processors out_var)
  if(processors GREATER VANTOREL_TEST_SLOTS)
    set(processors ${VANTOREL_TEST_SLOTS})
  endif()
  set(${out_var} "processors:${processors}" PARENT_SCOPE)
endfunction()

list(APPEND VANTOREL_TEST_PROPERTIES RESOURCE_GROUPS processors:1)

function(vantorel_processors_for_tests)
  get_directory_property(tests TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} RESOURCE_GROUPS groups)
    if(groups)
      continue()
    endif()
    get_test_property(${test} PROCESSORS processors)
    if(NOT processors)
      set(processors 1)
    endif()
    vantorel_test_slots(${processors} groups)
    set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS ${groups})
  endforeach()
endfunction()

# The closing summary: ctest runs it after the tests (CTestCustom.cmake in
# the build directory is read by every ctest run there).
set(i386_missing)
if(NOT VANTOREL_I386 AND NOT VANTOREL_SANITIZE)
  set(i386_missing i386-missing)
endif()
file(WRITE ${CMAKE_BINARY_DIR}/CTestCustom.cmake
  "# Written by cmake/test_runs.cmake: the summary of skipped tests.\n"
  "set(CTEST_CUSTOM_POST_TEST \"bash \\\"${PROJECT_SOURCE_DIR}/tests/skip_summary.sh\\\" "
  "\\\"${CMAKE_BINARY_DIR}\\\" ${i386_missing}\")\n")
