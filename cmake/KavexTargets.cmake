# One static library per subsystem folder: every .cpp below the folder is part
# of it, so adding a file needs no edit of a list.
function(kavex_library name folder)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
endfunction()

# One gtest executable per subsystem test folder, linked with the shared
# fixtures of tests/support.
function(kavex_test name folder)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  # Every test executable refuses real shell commands from its first test on.
  add_executable(${name} ${_sources} $<TARGET_OBJECTS:kavex_no_commands>)
  target_link_libraries(${name} PRIVATE kavex_test_support ${ARG_DEPENDS} GTest::gmock GTest::gtest_main)
  kavex_add_test_suites(${name} ENVIRONMENT "KAVEX_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
