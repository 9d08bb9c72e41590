# The serial line benchmark runs whole 101 stations of ours (the IEC tests'
# serial station and line, header-only) beside lib60870-C's unbalanced
# slave, built here by bench_asdu.cmake with this build's optimisation.
# Never linked into the gateway.
include(${PROJECT_SOURCE_DIR}/tests/iec/Lib60870Peer.cmake)
target_link_libraries(bench_iec101_line PRIVATE gw_iec)
target_include_directories(bench_iec101_line PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/support)
if(TARGET bench_lib60870)
  target_link_libraries(bench_iec101_line PRIVATE bench_lib60870 Threads::Threads)
else()
  # Without the peer there is nothing to compare with.
  set_target_properties(bench_iec101_line PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
