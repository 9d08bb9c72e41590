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
