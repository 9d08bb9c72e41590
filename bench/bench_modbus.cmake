# The Modbus master on its channels against the tests' libmodbus slave, beside
# a libmodbus client; the tests' stand-ins are compiled in.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)
target_sources(bench_modbus PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/protocol/ProtocolTestSupport.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/FakeClock.cpp
  ${PROJECT_SOURCE_DIR}/tests/field/modbus/ModbusTestSupport.cpp
  ${PROJECT_SOURCE_DIR}/tests/field/modbus/LibmodbusSlave.cpp)
target_include_directories(bench_modbus PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/protocol
  ${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_SOURCE_DIR}/tests/field ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(bench_modbus PRIVATE gw_field PkgConfig::LIBMODBUS)
