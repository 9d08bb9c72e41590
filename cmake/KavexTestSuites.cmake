# Registers a gtest executable with ctest as one test per gtest test suite
# (`--gtest_filter=Suite.*`), not one per test: under AddressSanitizer the
# start and end of a test process cost a third of a second, more than most
# of our tests take, and a suite's tests share that cost in one process.
#
# After each link the executable lists its tests (--gtest_list_tests) and this
# file, run as a script, writes the suites' add_test lines; ctest reads them
# through the directory's TEST_INCLUDE_FILES. A suite's ctest test is named
# `<executable>:<Suite>` (`test_iec:InputStore`), so `ctest -R Suite` selects
# it; one test runs as `<executable> --gtest_filter=Suite.Test`.
#
# A failing test fails its suite's ctest test, and gtest's output (shown by
# --output-on-failure) names it. A test skipped with GTEST_SKIP leaves the
# process's exit status at 0, so its suite passes when the rest do.

# A suite's tests run back to back in one process. A suite that hangs must
# not hold a core for long: a suite may take KAVEX_TEST_SUITE_TIMEOUT
# seconds, five times what nearly every suite takes on two loaded cores. The
# suites known to be long (kavex_long_suites: the page in chromium, the
# pair's and the journal's kill tests, ...; tests/suite-costs.txt) may take
# KAVEX_TEST_LONG_SUITE_TIMEOUT, three times as long unless set. ctest's
# --timeout does not shorten either: it applies only to a test without a
# TIMEOUT of its own.
#
# A suite may carry ctest labels (kavex_label_suites), so a run selects
# suites by what they are (`ctest -L process`, `ctest -LE process`) rather
# than by their names.
set(KAVEX_TEST_SUITE_TIMEOUT 300 CACHE STRING "ctest timeout of one gtest test suite, in seconds")
set(KAVEX_TEST_LONG_SUITE_TIMEOUT "" CACHE STRING
  "ctest timeout of a suite known to be long, in seconds (empty: three times KAVEX_TEST_SUITE_TIMEOUT)")
if(KAVEX_TEST_LONG_SUITE_TIMEOUT STREQUAL "")
  math(EXPR _kavex_long_suite_timeout "3 * ${KAVEX_TEST_SUITE_TIMEOUT}")
else()
  set(_kavex_long_suite_timeout ${KAVEX_TEST_LONG_SUITE_TIMEOUT})
endif()

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: TEST_TARGET, TEST_EXECUTABLE, CTEST_FILE, TEST_ENVIRONMENT,
  # TEST_TIMEOUT, TEST_LONG_TIMEOUT; SUITE_LABELS (`Suite=label` entries,
  # `*=label` for every suite) and LONG_SUITES, each separated by commas.
  string(REPLACE "," ";" _suite_labels "${SUITE_LABELS}")
  string(REPLACE "," ";" _long_suites "${LONG_SUITES}")
  execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                  RESULT_VARIABLE _result OUTPUT_VARIABLE _output ERROR_VARIABLE _error
                  TIMEOUT 60)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${_result}):\n${_output}\n${_error}")
  endif()
  string(REPLACE ";" "\\;" _output "${_output}")
  string(REPLACE "\n" ";" _lines "${_output}")
  set(_script "")
  set(_count 0)
  foreach(_line IN LISTS _lines)
    # A suite's line starts in column one and ends its name with a dot
    # ("Suite.", "Inst/Suite.", "Typed/0.  # TypeParam = int"); its tests
    # follow indented.
    if(_line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(_suite "${CMAKE_MATCH_1}")
      # A suite disabled as a whole runs nothing.
      if(_suite MATCHES "^DISABLED_" OR _suite MATCHES "/DISABLED_")
        continue()
      endif()
      # Named after the executable too: two executables may have a suite of
      # the same name.
      set(_name "${TEST_TARGET}:${_suite}")
      set(_labels "")
      foreach(_entry IN LISTS _suite_labels)
        string(REGEX REPLACE "=.*" "" _which "${_entry}")
        string(REGEX REPLACE "^[^=]*=" "" _label "${_entry}")
        if(_which STREQUAL "*" OR _which STREQUAL _suite)
          list(APPEND _labels "${_label}")
        endif()
      endforeach()
      set(_timeout ${TEST_TIMEOUT})
      list(FIND _long_suites "${_suite}" _long)
      if(NOT _long EQUAL -1)
        set(_timeout ${TEST_LONG_TIMEOUT})
      endif()
      string(APPEND _script
        "add_test([==[${_name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${_suite}.*]==])\n"
        "set_tests_properties([==[${_name}]==] PROPERTIES ENVIRONMENT [==[${TEST_ENVIRONMENT}]==]"
        " TIMEOUT ${_timeout} LABELS [==[${_labels}]==])\n")
      math(EXPR _count "${_count} + 1")
    endif()
  endforeach()
  if(_count EQUAL 0)
    message(FATAL_ERROR "${TEST_EXECUTABLE} lists no test suite:\n${_output}")
  endif()
  file(WRITE "${CTEST_FILE}" "${_script}")
  return()
endif()

set(KAVEX_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

# kavex_label_suites(<target> <label> <Suite>... | ALL)
# Gives the named gtest suites of a test executable (ALL: every suite it
# has) a ctest label. May be called before or after kavex_add_test_suites.
function(kavex_label_suites target label)
  if(ARGN STREQUAL "ALL")
    set_property(TARGET ${target} APPEND PROPERTY KAVEX_SUITE_LABELS "*=${label}")
    return()
  endif()
  foreach(_suite IN LISTS ARGN)
    set_property(TARGET ${target} APPEND PROPERTY KAVEX_SUITE_LABELS "${_suite}=${label}")
  endforeach()
endfunction()

# kavex_long_suites(<target> <Suite>...)
# The named suites take the long suites' timeout (KAVEX_TEST_LONG_SUITE_TIMEOUT).
function(kavex_long_suites target)
  set_property(TARGET ${target} APPEND PROPERTY KAVEX_LONG_SUITES ${ARGN})
endfunction()

# kavex_add_test_suites(<target> ENVIRONMENT <VAR=value>...)
function(kavex_add_test_suites target)
  cmake_parse_arguments(ARG "" "" "ENVIRONMENT" ${ARGN})
  set(_suites "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(_include "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  # The labels and long suites are read when the build is generated, so
  # they may be declared after this call.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D "TEST_TARGET=${target}" -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>" -D "CTEST_FILE=${_suites}"
            -D "TEST_ENVIRONMENT=${ARG_ENVIRONMENT}" -D "TEST_TIMEOUT=${KAVEX_TEST_SUITE_TIMEOUT}"
            -D "TEST_LONG_TIMEOUT=${_kavex_long_suite_timeout}"
            -D "SUITE_LABELS=$<JOIN:$<TARGET_PROPERTY:${target},KAVEX_SUITE_LABELS>,$<COMMA>>"
            -D "LONG_SUITES=$<JOIN:$<TARGET_PROPERTY:${target},KAVEX_LONG_SUITES>,$<COMMA>>"
            -P ${KAVEX_TEST_SUITES_SCRIPT}
    VERBATIM)
  # Before the first build there is no list: ctest then shows the target as
  # not built instead of running nothing silently.
  file(WRITE "${_include}"
    "if(EXISTS [==[${_suites}]==])\n"
    "  include([==[${_suites}]==])\n"
    "else()\n"
    "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()
