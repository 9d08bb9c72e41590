# The IEC stack's tests judge our ASDU codec against lib60870-C, an
# independent 101/104 stack kept beside the project as a test peer. It is
# built into this build tree (never into the gateway) and linked into the
# test executable only. Without the peer the comparison tests are left out.
include(${CMAKE_CURRENT_LIST_DIR}/Lib60870Peer.cmake)
if(KAVEX_LIB60870_FOUND)
  target_include_directories(test_iec PRIVATE ${KAVEX_LIB60870_INCLUDES})
  target_link_libraries(test_iec PRIVATE ${KAVEX_LIB60870_LIBRARY} Threads::Threads)
  target_compile_definitions(test_iec PRIVATE KAVEX_HAVE_LIB60870=1)
endif()

# The adapter's tests run it on the protocol tests' stand-ins (core, memory
# ports), compiled in.
target_sources(test_iec PRIVATE ${PROJECT_SOURCE_DIR}/tests/protocol/ProtocolTestSupport.cpp)
target_include_directories(test_iec PRIVATE ${PROJECT_SOURCE_DIR}/tests/protocol)
