# The demo's tests: the demo's setup files are built again from its plant
# description (the setup tool's library), and the demo gateway runs beside
# the demo's Modbus device while a lib60870-C control centre interrogates its
# IEC 104 slave. Without the peer the interrogation test skips.
target_link_libraries(test_app PRIVATE gw_setuptool)
add_dependencies(test_app modbus_demo_device)
target_compile_definitions(test_app PRIVATE KAVEX_MODBUS_DEMO_DEVICE="$<TARGET_FILE:modbus_demo_device>")
# A centre's clock synchronisation beside a Modbus device that counts the
# gateway's requests (CentreResetAndClockTest.cpp): libmodbus's slave side.
find_package(PkgConfig REQUIRED)
pkg_check_modules(APP_LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)
target_sources(test_app PRIVATE ${PROJECT_SOURCE_DIR}/tests/field/modbus/LibmodbusSlave.cpp)
# libmodbus's header leaves macros defined (ON, OFF, TRUE, FALSE) that the
# files after it in a unity batch would meet.
set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/field/modbus/LibmodbusSlave.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_include_directories(test_app PRIVATE ${PROJECT_SOURCE_DIR}/tests/field/modbus)
target_link_libraries(test_app PRIVATE PkgConfig::APP_LIBMODBUS)
include(${PROJECT_SOURCE_DIR}/tests/iec/Lib60870Peer.cmake)
if(KAVEX_LIB60870_FOUND)
  target_include_directories(test_app PRIVATE ${KAVEX_LIB60870_INCLUDES})
  target_link_libraries(test_app PRIVATE ${KAVEX_LIB60870_LIBRARY} Threads::Threads)
  target_compile_definitions(test_app PRIVATE KAVEX_HAVE_LIB60870=1)
endif()
# The shared-line pair test's host payloads are judged again by protoc, with
# the Sparkplug tests' outside peers.
target_sources(test_app PRIVATE ${PROJECT_SOURCE_DIR}/tests/sparkplug/OutsidePeers.cpp)
target_compile_definitions(test_app PRIVATE KAVEX_SPARKPLUG_PROTO_DIR="${PROJECT_SOURCE_DIR}/src/sparkplug"
  KAVEX_SPARKPLUG_TEST_DIR="${PROJECT_SOURCE_DIR}/tests/sparkplug")
# The pair's long runs: many faults of each kind (KAVEX_PAIR_LONG_RUN_FAULTS,
# 50 unless set), one ctest test per kind (`test_app:PairSwitchoverLong:killed`),
# so that the kinds run side by side: a run spends most of its time on the
# pair's timers, not computing. CI runs them in the package's tree, in a
# phase of their own (scripts/test), with fewer faults where it has fewer
# cores; the suites PairSwitchover and PairRoads make fewer faults of every
# kind in one process.
option(KAVEX_PAIR_LONG_RUNS "Register the pair's long runs (KAVEX_PAIR_LONG_RUN_FAULTS faults of each kind) as tests" OFF)
set(KAVEX_PAIR_LONG_RUN_FAULTS 50 CACHE STRING "Faults of each kind in one of the pair's long runs")
if(KAVEX_PAIR_LONG_RUNS)
  # The longest kind takes some 4 s a fault beside the others on eight
  # cores: 20 s a fault, so that a run that hangs ends well before the fault
  # count would let it.
  math(EXPR _kavex_pair_long_timeout "300 + 20 * ${KAVEX_PAIR_LONG_RUN_FAULTS}")
  set(_kavex_pair_long
    "PairSwitchover:killed" "PairSwitchover:frozen" "PairSwitchover:cut from" "PairSwitchover:both live"
    "PairSwitchover:order" "PairSwitchover:field line" "PairSwitchover:stopped" "PairSwitchover:kept"
    "PairSwitchover:every network"
    "PairRoads:killed" "PairRoads:frozen" "PairRoads:order" "PairRoads:stopped")
  foreach(_run IN LISTS _kavex_pair_long)
    string(REGEX REPLACE ":.*" "" _suite "${_run}")
    string(REGEX REPLACE "^[^:]*:" "" _kind "${_run}")
    string(REPLACE " " "-" _name "${_kind}")
    if(_suite STREQUAL "PairSwitchover")
      set(_count KAVEX_PAIR_SWITCHOVERS=${KAVEX_PAIR_LONG_RUN_FAULTS})
    else()
      set(_count KAVEX_PAIR_ROADS_SWITCHOVERS=${KAVEX_PAIR_LONG_RUN_FAULTS})
    endif()
    add_test(NAME "test_app:${_suite}Long:${_name}" COMMAND test_app "--gtest_filter=${_suite}.*")
    set_tests_properties("test_app:${_suite}Long:${_name}" PROPERTIES
      ENVIRONMENT "KAVEX_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR};KAVEX_PAIR_KINDS=${_kind};${_count}"
      LABELS pair-long TIMEOUT ${_kavex_pair_long_timeout})
  endforeach()
endif()
# Loaded into a gateway under test to step its wall clock from the test
# (CentreResetAndClockTest.cpp): a shared library of its own, uninstrumented
# in every tree, since it is preloaded ahead of the sanitizers' runtime.
add_library(kavex_wall_clock_shift SHARED ${PROJECT_SOURCE_DIR}/tests/app/WallClockShift.c)
target_compile_options(kavex_wall_clock_shift PRIVATE -fno-sanitize=all)
target_link_options(kavex_wall_clock_shift PRIVATE -fno-sanitize=all)
target_link_libraries(kavex_wall_clock_shift PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(test_app kavex_wall_clock_shift)
target_compile_definitions(test_app PRIVATE KAVEX_WALL_CLOCK_SHIFT="$<TARGET_FILE:kavex_wall_clock_shift>")
