# The Sparkplug B edge node: libmosquitto for MQTT, protobuf-c for the
# payload, whose C code protoc-c generates into the build tree from
# sparkplug_b.proto. libmosquitto is not linked: the first MQTT session
# loads it (dlopen), so only its header is needed here.
pkg_check_modules(MOSQUITTO REQUIRED libmosquitto)
pkg_check_modules(PROTOBUF_C REQUIRED IMPORTED_TARGET libprotobuf-c)
find_program(KAVEX_PROTOC_C protoc-c REQUIRED)
set(_spb_out ${CMAKE_CURRENT_BINARY_DIR}/sparkplug_generated)
file(MAKE_DIRECTORY ${_spb_out})
add_custom_command(
  OUTPUT ${_spb_out}/sparkplug_b.pb-c.c ${_spb_out}/sparkplug_b.pb-c.h
  COMMAND ${KAVEX_PROTOC_C} --c_out=${_spb_out} -I${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/sparkplug_b.proto
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/sparkplug_b.proto
  COMMENT "protoc-c sparkplug_b.proto")
target_sources(gw_sparkplug PRIVATE ${_spb_out}/sparkplug_b.pb-c.c)
target_include_directories(gw_sparkplug PRIVATE ${_spb_out})
target_include_directories(gw_sparkplug PUBLIC ${MOSQUITTO_INCLUDE_DIRS})
target_link_libraries(gw_sparkplug PUBLIC PkgConfig::PROTOBUF_C ${CMAKE_DL_LIBS})
set(KAVEX_SPARKPLUG_PROTO ${CMAKE_CURRENT_LIST_DIR}/sparkplug_b.proto CACHE INTERNAL "")
