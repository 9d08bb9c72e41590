# The demo's tests: the demo's binary setup is rebuilt from its description
# (the demo's setup writer and the tests' setup file builder, compiled in),
# and the demo gateway runs beside the demo's Modbus device while a
# lib60870-C control centre interrogates its IEC 104 slave. Without the peer
# the interrogation test skips.
target_sources(test_app PRIVATE ${PROJECT_SOURCE_DIR}/demo/tools/DemoSetupDescription.cpp
  ${PROJECT_SOURCE_DIR}/tests/setup/support/SetupFileBuilder.cpp)
target_include_directories(test_app PRIVATE ${PROJECT_SOURCE_DIR}/demo/tools)
target_link_libraries(test_app PRIVATE bz2)
add_dependencies(test_app modbus_demo_device)
target_compile_definitions(test_app PRIVATE KAVEX_MODBUS_DEMO_DEVICE="$<TARGET_FILE:modbus_demo_device>")
include(${PROJECT_SOURCE_DIR}/tests/iec/Lib60870Peer.cmake)
if(KAVEX_LIB60870_FOUND)
  target_include_directories(test_app PRIVATE ${KAVEX_LIB60870_INCLUDES})
  target_link_libraries(test_app PRIVATE ${KAVEX_LIB60870_LIBRARY} Threads::Threads)
  target_compile_definitions(test_app PRIVATE KAVEX_HAVE_LIB60870=1)
endif()
