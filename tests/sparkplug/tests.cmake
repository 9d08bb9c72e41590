# The Sparkplug tests judge the edge node with Debian's mosquitto,
# mosquitto_sub and mosquitto_pub on loopback and protoc --decode.
target_compile_definitions(test_sparkplug PRIVATE KAVEX_SPARKPLUG_PROTO_DIR="${PROJECT_SOURCE_DIR}/src/sparkplug"
  KAVEX_SPARKPLUG_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}")
# The edge node as a protocol of the gateway runs on the protocol tests'
# core with a real database.
target_sources(test_sparkplug PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../protocol/ProtocolTestSupport.cpp)
target_include_directories(test_sparkplug PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../protocol)
# A side of a pair hands its node over: the pair service itself, with the
# pair tests' ports and settings.
target_link_libraries(test_sparkplug PRIVATE gw_pair)
target_include_directories(test_sparkplug PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../pair)
