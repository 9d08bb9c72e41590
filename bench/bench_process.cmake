# The whole kavex-gw process beside its peers as processes: lib60870-C's
# CS104 server (a small program of ours on the peer library, built here and
# never linked into the gateway) and a libmodbus client loop against the
# tests' libmodbus device. Build kavex-gw, kavex-setup and
# cs104_point_server first (the fuzzing pass of CI builds the benchmarks
# without them).
include(${PROJECT_SOURCE_DIR}/tests/iec/Lib60870Peer.cmake)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PROCESS_LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)
if(KAVEX_LIB60870_FOUND AND TARGET bench_lib60870)
  add_executable(cs104_point_server ${CMAKE_CURRENT_SOURCE_DIR}/peers/Cs104PointServer.cpp)
  target_link_libraries(cs104_point_server PRIVATE bench_lib60870 Threads::Threads)
  target_sources(bench_process PRIVATE ${PROJECT_SOURCE_DIR}/tests/field/modbus/LibmodbusSlave.cpp)
  target_include_directories(bench_process PRIVATE ${PROJECT_SOURCE_DIR}/tests/field)
  target_link_libraries(bench_process PRIVATE bench_lib60870 PkgConfig::PROCESS_LIBMODBUS Threads::Threads)
  target_compile_definitions(bench_process PRIVATE KAVEX_GW_BINARY="$<TARGET_FILE:kavex-gw>"
    KAVEX_SETUP_TOOL="$<TARGET_FILE:kavex-setup>" KAVEX_CS104_SERVER="$<TARGET_FILE:cs104_point_server>"
    KAVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
else()
  # Without the peer there is nothing to compare with.
  set_target_properties(bench_process PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
