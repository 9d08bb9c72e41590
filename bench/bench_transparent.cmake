# The transparent channel runs on the core stand-in of the test support.
target_include_directories(bench_transparent PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(bench_transparent PRIVATE gw_protocol)
