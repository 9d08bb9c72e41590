# Runs the built kavex-gw on the demo setup of the source tree, with and
# without the demo's Modbus device (build kavex-gw and modbus_demo_device
# first; the fuzzing pass of CI builds the benchmarks without them).
target_compile_definitions(bench_idle PRIVATE KAVEX_GW_BINARY="$<TARGET_FILE:kavex-gw>"
  KAVEX_MODBUS_DEVICE="$<TARGET_FILE:modbus_demo_device>" KAVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
