# The compute tests run protocols over the protocol framework's fake core,
# memory ports and scripted protocols.
target_sources(test_compute PRIVATE ${PROJECT_SOURCE_DIR}/tests/protocol/ProtocolTestSupport.cpp)
target_include_directories(test_compute PRIVATE ${PROJECT_SOURCE_DIR}/tests/protocol)
