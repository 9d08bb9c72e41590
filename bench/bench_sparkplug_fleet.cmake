# 50 Sparkplug edge nodes, each in its own process, into one mosquitto on
# loopback, checked by the Python host application beside this file.
target_link_libraries(bench_sparkplug_fleet PRIVATE gw_sparkplug)
target_include_directories(bench_sparkplug_fleet PRIVATE ${PROJECT_SOURCE_DIR}/tests/sparkplug)
target_compile_definitions(bench_sparkplug_fleet PRIVATE KAVEX_FLEET_HOST="${CMAKE_CURRENT_SOURCE_DIR}/fleet_host.py")
