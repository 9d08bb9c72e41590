# The channel benchmark runs its channels on the protocol tests' stand-ins
# (core, memory ports), compiled in.
target_sources(bench_channel PRIVATE ${PROJECT_SOURCE_DIR}/tests/protocol/ProtocolTestSupport.cpp)
target_include_directories(bench_channel PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/protocol
  ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(bench_channel PRIVATE gw_protocol)
