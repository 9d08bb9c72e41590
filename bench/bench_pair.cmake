# The pair's replication beside the event journal (its disk in memory, from
# the tests' support).
target_link_libraries(bench_pair PRIVATE gw_pair)
target_include_directories(bench_pair PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
