# The IEC 62056-21 master with the field tests' support (the pty line, the
# meter simulator) and the shared test fixtures' headers.
target_include_directories(bench_iec62056 PRIVATE ${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_SOURCE_DIR}/tests
  ${PROJECT_SOURCE_DIR}/fuzz)
target_link_libraries(bench_iec62056 PRIVATE gw_field)
