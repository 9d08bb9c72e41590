# The co-processor benchmark runs on the test support's fake clock (the clock
# discipline must never adjust the real one), compiled in.
target_sources(bench_coprocessor PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/FakeClock.cpp)
target_include_directories(bench_coprocessor PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(bench_coprocessor PRIVATE gw_coprocessor)
