# The journal's backlog to a lib60870-C centre, our station beside
# lib60870-C's CS104 server. Links the peer library the ASDU benchmark
# compiles (bench_lib60870, defined there; never linked into the gateway).
include(${PROJECT_SOURCE_DIR}/tests/iec/Lib60870Peer.cmake)
target_include_directories(bench_backlog PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(bench_backlog PRIVATE gw_iec gw_database)
if(KAVEX_LIB60870_FOUND AND TARGET bench_lib60870)
  target_link_libraries(bench_backlog PRIVATE bench_lib60870 Threads::Threads)
else()
  # Without the peer there is nothing to compare with.
  set_target_properties(bench_backlog PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
