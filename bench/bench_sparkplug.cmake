# The Sparkplug edge node beside a plain libmosquitto publishing loop, both
# into Debian's mosquitto on a loopback port.
# The plain loop calls libmosquitto itself (the edge node loads it).
pkg_check_modules(BENCH_MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
target_link_libraries(bench_sparkplug PRIVATE gw_sparkplug PkgConfig::BENCH_MOSQUITTO)
# mosquitto is started by the Sparkplug tests' own helper.
target_include_directories(bench_sparkplug PRIVATE ${PROJECT_SOURCE_DIR}/tests/sparkplug)
