# The example plants of examples/: each is built by kavex-setup and run by
# the built kavex-gw against outside peers, all in the test's own process or
# its children: lib60870-C (relays, substation, control centres), libmodbus
# (meters), and the field tests' SPA-Bus relay and IEC 62056-21 meter
# simulators. Without lib60870-C or kavex-setup the examples' tests are left
# out.
include(${PROJECT_SOURCE_DIR}/tests/iec/Lib60870Peer.cmake)
if(NOT KAVEX_LIB60870_FOUND OR NOT TARGET kavex-setup)
  message(STATUS "lib60870-C or kavex-setup missing: the examples' tests are left out")
  return()
endif()
kavex_test(test_examples ${CMAKE_CURRENT_LIST_DIR} DEPENDS gw_system)
find_package(PkgConfig REQUIRED)
pkg_check_modules(EXAMPLES_LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)
target_sources(test_examples PRIVATE ${PROJECT_SOURCE_DIR}/tests/field/modbus/LibmodbusSlave.cpp)
target_include_directories(test_examples PRIVATE ${KAVEX_LIB60870_INCLUDES} ${PROJECT_SOURCE_DIR}/tests
  ${PROJECT_SOURCE_DIR}/tests/field/modbus ${PROJECT_SOURCE_DIR}/tests/field/spabus
  ${PROJECT_SOURCE_DIR}/tests/field/iec62056)
target_link_libraries(test_examples PRIVATE ${KAVEX_LIB60870_LIBRARY} PkgConfig::EXAMPLES_LIBMODBUS Threads::Threads)
add_dependencies(test_examples kavex-gw kavex-setup)
target_compile_definitions(test_examples PRIVATE KAVEX_GW_BINARY="$<TARGET_FILE:kavex-gw>"
  KAVEX_SETUP_BINARY="$<TARGET_FILE:kavex-setup>" KAVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# The Sparkplug example is judged by the Sparkplug tests' outside peers
# (mosquitto, mosquitto_sub, protoc --decode).
target_sources(test_examples PRIVATE ${PROJECT_SOURCE_DIR}/tests/sparkplug/OutsidePeers.cpp)
target_link_libraries(test_examples PRIVATE gw_sparkplug)
target_include_directories(test_examples PRIVATE ${PROJECT_SOURCE_DIR}/tests/sparkplug)
target_compile_definitions(test_examples PRIVATE KAVEX_SPARKPLUG_PROTO_DIR="${PROJECT_SOURCE_DIR}/src/sparkplug"
  KAVEX_SPARKPLUG_TEST_DIR="${PROJECT_SOURCE_DIR}/tests/sparkplug")

# The third plant (examples/third-plant/): written from the documentation
# alone, with peers of its own (SPA-Bus relays and an IEC 62056-21 meter in
# Python on socat pseudo-terminals, the centre's two front-ends on
# lib60870-C at its defaults), run end to end by its run.py.
find_package(Python3 COMPONENTS Interpreter)
find_program(KAVEX_SOCAT socat)
if(Python3_Interpreter_FOUND AND KAVEX_SOCAT)
  add_executable(third_plant_centre ${PROJECT_SOURCE_DIR}/examples/third-plant/centre.c)
  target_include_directories(third_plant_centre PRIVATE ${KAVEX_LIB60870_INCLUDES})
  target_link_libraries(third_plant_centre PRIVATE ${KAVEX_LIB60870_LIBRARY} Threads::Threads)
  add_dependencies(test_examples third_plant_centre)
  add_test(NAME example_third_plant
           COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/examples/third-plant/run.py
                   --gw $<TARGET_FILE:kavex-gw> --setup $<TARGET_FILE:kavex-setup>
                   --centre $<TARGET_FILE:third_plant_centre>)
  # It starts kavex-gw: a process-level test (tests/CMakeLists.txt).
  set_tests_properties(example_third_plant PROPERTIES TIMEOUT ${KAVEX_TEST_SUITE_TIMEOUT} LABELS process)
else()
  message(STATUS "python3 or socat missing: the third plant's test is left out")
endif()

# Commands while the gateway's wall clock is stepped (CommandEdgesTest.cpp):
# the library the app tests preload into the gateway to step its wall clock.
if(TARGET kavex_wall_clock_shift)
  add_dependencies(test_examples kavex_wall_clock_shift)
  target_compile_definitions(test_examples PRIVATE
    KAVEX_WALL_CLOCK_SHIFT="$<TARGET_FILE:kavex_wall_clock_shift>")
  target_include_directories(test_examples PRIVATE ${PROJECT_SOURCE_DIR}/tests/app)
endif()
