# The IEC 104 benchmark sets our controlled station beside lib60870-C's CS104
# server. It links the peer library the ASDU benchmark compiles from the
# peer's sources with this build's optimisation (bench_lib60870, defined
# there; never linked into the gateway) and the core stand-in of the tests'
# support folder (a header only).
include(${PROJECT_SOURCE_DIR}/tests/iec/Lib60870Peer.cmake)
target_include_directories(bench_iec104 PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(bench_iec104 PRIVATE gw_iec)
if(KAVEX_LIB60870_FOUND AND TARGET bench_lib60870)
  target_link_libraries(bench_iec104 PRIVATE bench_lib60870 Threads::Threads)
else()
  # Without the peer there is nothing to compare with.
  set_target_properties(bench_iec104 PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
