# Runs the built kavex-gw on the demo setup of the source tree (build
# kavex-gw first; the fuzzing pass of CI builds the benchmarks without it).
target_compile_definitions(bench_idle PRIVATE KAVEX_GW_BINARY="$<TARGET_FILE:kavex-gw>"
  KAVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
