# The station's page in chromium over a running gateway: the built kavex-gw
# and the demo's Modbus device (build them first; the fuzzing pass of CI
# builds the benchmarks without them), the page's driver as the page tests
# install it (cmake/PageDriver.cmake), and the plant built as kavex-setup
# builds it.
target_link_libraries(bench_page PRIVATE gw_setuptool)
target_compile_definitions(bench_page PRIVATE KAVEX_GW_BINARY="$<TARGET_FILE:kavex-gw>"
  KAVEX_MODBUS_DEVICE="$<TARGET_FILE:modbus_demo_device>" KAVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  KAVEX_PAGE_DRIVER_DIR="${CMAKE_BINARY_DIR}/page-driver")
include(${PROJECT_SOURCE_DIR}/cmake/PageDriver.cmake)
if(TARGET page_driver)
  add_dependencies(bench_page page_driver)
endif()
