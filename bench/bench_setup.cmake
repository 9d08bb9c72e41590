# The setup start-up benchmark builds its setup files with the tests' fixture
# builder, compiled in.
target_sources(bench_setup PRIVATE ${PROJECT_SOURCE_DIR}/tests/setup/support/SetupFileBuilder.cpp)
target_include_directories(bench_setup PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_setup PRIVATE gw_setup bz2)
# The setup tool's build and show of the same plants.
target_link_libraries(bench_setup PRIVATE gw_setuptool)
