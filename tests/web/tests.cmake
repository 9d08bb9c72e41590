# The web tests run the web server on the protocol tests' stand-in core and
# ports, and judge it with curl and a headless browser.
target_sources(test_web PRIVATE ${PROJECT_SOURCE_DIR}/tests/protocol/ProtocolTestSupport.cpp)
target_include_directories(test_web PRIVATE ${PROJECT_SOURCE_DIR}/tests/protocol)
find_package(PNG)
if(PNG_FOUND)
  target_link_libraries(test_web PRIVATE PNG::PNG)
  target_compile_definitions(test_web PRIVATE KAVEX_HAVE_PNG=1)
endif()
target_compile_definitions(test_web PRIVATE KAVEX_WEB_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}")
# The digest client of the tests hashes with GnuTLS, beside the server's own code.
pkg_check_modules(TEST_GNUTLS REQUIRED IMPORTED_TARGET gnutls)
target_link_libraries(test_web PRIVATE PkgConfig::TEST_GNUTLS)

# The station's page in chromium over a running gateway (WebPageTest.cpp):
# the built kavex-gw, the demo's Modbus device, a lib60870-C centre, and the
# browser driver (puppeteer-core from npm, installed here from the committed
# package-lock.json; never into the source tree).
add_dependencies(test_web kavex-gw modbus_demo_device)
# The unit test builds its plant as kavex-setup does.
target_link_libraries(test_web PRIVATE gw_setuptool)
target_compile_definitions(test_web PRIVATE KAVEX_GW_BINARY="$<TARGET_FILE:kavex-gw>"
  KAVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KAVEX_MODBUS_DEMO_DEVICE="$<TARGET_FILE:modbus_demo_device>"
  KAVEX_PAGE_DRIVER_DIR="${CMAKE_BINARY_DIR}/page-driver")
include(${PROJECT_SOURCE_DIR}/tests/iec/Lib60870Peer.cmake)
if(KAVEX_LIB60870_FOUND)
  target_include_directories(test_web PRIVATE ${KAVEX_LIB60870_INCLUDES})
  target_link_libraries(test_web PRIVATE ${KAVEX_LIB60870_LIBRARY} Threads::Threads)
  target_compile_definitions(test_web PRIVATE KAVEX_HAVE_LIB60870=1)
endif()
include(${PROJECT_SOURCE_DIR}/cmake/PageDriver.cmake)
if(TARGET page_driver)
  add_dependencies(test_web page_driver)
endif()
# The page's command request reaches a device on libmodbus's slave side
# (WebPageTest.cpp), which records every request it gets.
pkg_check_modules(WEB_LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)
target_sources(test_web PRIVATE ${PROJECT_SOURCE_DIR}/tests/field/modbus/LibmodbusSlave.cpp)
# libmodbus's header leaves macros defined (ON, OFF, TRUE, FALSE) that the
# files after it in a unity batch would meet.
set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/field/modbus/LibmodbusSlave.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_include_directories(test_web PRIVATE ${PROJECT_SOURCE_DIR}/tests/field/modbus)
target_link_libraries(test_web PRIVATE PkgConfig::WEB_LIBMODBUS)
# The compressed answers are inflated with zlib to compare them.
find_package(ZLIB REQUIRED)
target_link_libraries(test_web PRIVATE ZLIB::ZLIB)
