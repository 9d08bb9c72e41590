# The field-device protocol tests run their channels on the protocol tests'
# stand-ins (memory ports), compiled in.
target_sources(test_field PRIVATE ${PROJECT_SOURCE_DIR}/tests/protocol/ProtocolTestSupport.cpp)
target_include_directories(test_field PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/protocol)

# Modbus: a libmodbus slave of the tests' own is the device; tshark judges
# the frames the master sent.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)
target_link_libraries(test_field PRIVATE PkgConfig::LIBMODBUS)

