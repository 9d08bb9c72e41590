# The core benchmark runs the core on the core tests' stand-ins (fake
# protocols, a setup object built in memory, default program options),
# compiled in.
target_sources(bench_core PRIVATE ${PROJECT_SOURCE_DIR}/tests/core/CoreFakes.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/SettingsOverride.cpp)
target_include_directories(bench_core PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/core
  ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(bench_core PRIVATE gw_core)
