# The field-device protocol tests run their channels on the protocol tests'
# stand-ins (memory ports), compiled in.
target_sources(test_field PRIVATE ${PROJECT_SOURCE_DIR}/tests/protocol/ProtocolTestSupport.cpp)
target_include_directories(test_field PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/protocol)

# Modbus: a libmodbus slave of the tests' own is the device; tshark judges
# the frames the master sent.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)
target_link_libraries(test_field PRIVATE PkgConfig::LIBMODBUS)

# The demo's Modbus TCP device: the tests' libmodbus slave with values that
# change over time (tests/field/modbus/ModbusDemoDevice.cpp).
add_executable(modbus_demo_device ${CMAKE_CURRENT_LIST_DIR}/modbus/ModbusDemoDevice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modbus/LibmodbusSlave.cpp)
target_compile_definitions(modbus_demo_device PRIVATE KAVEX_MODBUS_DEMO_DEVICE)
target_link_libraries(modbus_demo_device PRIVATE PkgConfig::LIBMODBUS Threads::Threads)
