# The SPA-Bus master with the field tests' support (the pty line, the relay
# simulator) and the shared test fixtures' headers.
target_include_directories(bench_spabus PRIVATE ${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_SOURCE_DIR}/tests
  ${PROJECT_SOURCE_DIR}/fuzz)
target_link_libraries(bench_spabus PRIVATE gw_field)
