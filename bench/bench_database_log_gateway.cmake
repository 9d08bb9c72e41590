# The whole kavex-gw process at INFO beside WARN: a libmodbus device (the
# tests' LibmodbusSlave) polled by the gateway, Debian's mosquitto for its
# Sparkplug edge node (the Sparkplug tests' helper), a libmosquitto
# subscriber. Build kavex-gw and kavex-setup first.
find_package(PkgConfig REQUIRED)
pkg_check_modules(DBLOG_GW_LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)
pkg_check_modules(DBLOG_GW_MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
target_sources(bench_database_log_gateway PRIVATE ${PROJECT_SOURCE_DIR}/tests/field/modbus/LibmodbusSlave.cpp)
target_include_directories(bench_database_log_gateway PRIVATE ${PROJECT_SOURCE_DIR}/tests/field
  ${PROJECT_SOURCE_DIR}/tests/sparkplug)
target_link_libraries(bench_database_log_gateway PRIVATE PkgConfig::DBLOG_GW_LIBMODBUS
  PkgConfig::DBLOG_GW_MOSQUITTO Threads::Threads)
target_compile_definitions(bench_database_log_gateway PRIVATE KAVEX_GW_BINARY="$<TARGET_FILE:kavex-gw>"
  KAVEX_SETUP_TOOL="$<TARGET_FILE:kavex-setup>" KAVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
