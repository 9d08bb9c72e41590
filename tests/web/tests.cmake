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
