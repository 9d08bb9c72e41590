# The Sparkplug tests judge the edge node with Debian's mosquitto,
# mosquitto_sub and mosquitto_pub on loopback and protoc --decode.
target_compile_definitions(test_sparkplug PRIVATE KAVEX_SPARKPLUG_PROTO_DIR="${PROJECT_SOURCE_DIR}/src/sparkplug"
  KAVEX_SPARKPLUG_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}")
