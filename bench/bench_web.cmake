# The web server on a stand-in core (tests/support) with a database of 1000
# objects, beside a minimal libmicrohttpd server of the benchmark's own.
target_sources(bench_web PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/SettingsOverride.cpp)
target_include_directories(bench_web PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
# The benchmark's own server links libmicrohttpd; the gateway loads it.
pkg_check_modules(BENCH_MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
target_link_libraries(bench_web PRIVATE gw_web PkgConfig::BENCH_MICROHTTPD)
