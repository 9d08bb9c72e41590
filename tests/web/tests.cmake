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
find_program(KAVEX_NPM npm)
set(_driver ${CMAKE_BINARY_DIR}/page-driver)
set(_driver_packages ${CMAKE_CURRENT_LIST_DIR}/browser/package.json ${CMAKE_CURRENT_LIST_DIR}/browser/package-lock.json)
if(KAVEX_NPM)
  # npm ci runs only when the packages change (package.json or its lock);
  # the driver's script is copied beside them on each change of its own.
  # A failed install (no registry) leaves the test to say so.
  add_custom_command(OUTPUT ${_driver}/installed.stamp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_driver}
    COMMAND ${CMAKE_COMMAND} -E copy ${_driver_packages} ${_driver}
    COMMAND sh -c "cd '${_driver}' && ${KAVEX_NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error || echo 'npm ci failed: the page test cannot run'"
    COMMAND ${CMAKE_COMMAND} -E touch ${_driver}/installed.stamp
    DEPENDS ${_driver_packages} VERBATIM)
  add_custom_command(OUTPUT ${_driver}/page-test.js
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_LIST_DIR}/browser/page-test.js ${_driver}/page-test.js
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/browser/page-test.js ${_driver}/installed.stamp VERBATIM)
  add_custom_target(page_driver DEPENDS ${_driver}/installed.stamp ${_driver}/page-test.js)
  add_dependencies(test_web page_driver)
endif()
