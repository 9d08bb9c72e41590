# The ASDU benchmark sets our codec beside lib60870-C's. The peer's sources
# are copied into this build tree by the IEC tests' peer script and compiled
# here once more with this build's optimisation (its own make builds them
# unoptimised, which would flatter ours). Never linked into the gateway.
include(${PROJECT_SOURCE_DIR}/tests/iec/Lib60870Peer.cmake)
target_link_libraries(bench_asdu PRIVATE gw_iec)
if(KAVEX_LIB60870_FOUND)
  get_filename_component(_peer_src ${KAVEX_LIB60870_LIBRARY}/../../src ABSOLUTE)
  file(GLOB _peer_sources ${_peer_src}/common/*.c ${_peer_src}/iec60870/*.c ${_peer_src}/iec60870/cs101/*.c
       ${_peer_src}/iec60870/cs104/*.c ${_peer_src}/iec60870/link_layer/*.c ${_peer_src}/iec60870/apl/*.c
       ${_peer_src}/hal/socket/linux/*.c ${_peer_src}/hal/thread/linux/*.c ${_peer_src}/hal/time/unix/*.c
       ${_peer_src}/hal/serial/linux/*.c ${_peer_src}/hal/memory/*.c)
  add_library(bench_lib60870 STATIC ${_peer_sources})
  set_target_properties(bench_lib60870 PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
  target_include_directories(bench_lib60870 PUBLIC ${KAVEX_LIB60870_INCLUDES} ${_peer_src}/../config)
  # Outside code: its own warnings are not ours to mend.
  target_compile_options(bench_lib60870 PRIVATE -w)
  target_link_libraries(bench_asdu PRIVATE bench_lib60870 Threads::Threads)
else()
  # Without the peer there is nothing to compare with.
  set_target_properties(bench_asdu PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
