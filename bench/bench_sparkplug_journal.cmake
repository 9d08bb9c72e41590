# The Sparkplug road with the event journal on: the edge node as a protocol
# of the gateway on the protocol tests' core (a real database with its
# journal in a temporary folder), beside a plain libmosquitto publisher,
# both into Debian's mosquitto started by the Sparkplug tests' helper.
pkg_check_modules(BENCH_SPJ_MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
target_sources(bench_sparkplug_journal PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/protocol/ProtocolTestSupport.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/SettingsOverride.cpp)
target_include_directories(bench_sparkplug_journal PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/protocol
  ${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_SOURCE_DIR}/tests/sparkplug ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(bench_sparkplug_journal PRIVATE gw_sparkplug gw_database PkgConfig::BENCH_SPJ_MOSQUITTO)
