# The demo's tests: the demo's setup files are built again from its plant
# description (the setup tool's library), and the demo gateway runs beside
# the demo's Modbus device while a lib60870-C control centre interrogates its
# IEC 104 slave. Without the peer the interrogation test skips.
target_link_libraries(test_app PRIVATE gw_setuptool)
add_dependencies(test_app modbus_demo_device)
target_compile_definitions(test_app PRIVATE KAVEX_MODBUS_DEMO_DEVICE="$<TARGET_FILE:modbus_demo_device>")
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
