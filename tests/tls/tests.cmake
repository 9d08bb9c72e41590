# IEC 104 over TLS judged by lib60870-C built with its TLS layer on the
# system's mbedTLS (a test peer only, never linked into the gateway): its
# centre interrogates the gateway's TLS 104 slave and its substation is read
# by the gateway's TLS 104 master, in an example plant run by kavex-gw.
# Without the peer, mbedTLS or kavex-setup the test is left out.
include(${PROJECT_SOURCE_DIR}/tests/iec/Lib60870Peer.cmake)
find_path(KAVEX_MBEDTLS_INCLUDE mbedtls/ssl.h)
find_library(KAVEX_MBEDTLS_LIBRARY mbedtls)
find_library(KAVEX_MBEDX509_LIBRARY mbedx509)
find_library(KAVEX_MBEDCRYPTO_LIBRARY mbedcrypto)
if(NOT KAVEX_LIB60870_FOUND OR NOT TARGET kavex-setup OR NOT KAVEX_MBEDTLS_INCLUDE OR NOT KAVEX_MBEDTLS_LIBRARY)
  message(STATUS "lib60870-C, mbedTLS (libmbedtls-dev) or kavex-setup missing: the TLS interoperation test is left out")
  return()
endif()
set(_tls_peer ${CMAKE_BINARY_DIR}/peers-tls)
execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/build-lib60870-tls.sh ${_tls_peer}
                        ${CMAKE_BINARY_DIR}/peers/lib60870-C
                RESULT_VARIABLE _rc ERROR_VARIABLE _err OUTPUT_QUIET)
if(NOT _rc EQUAL 0)
  message(WARNING "lib60870-C with TLS did not build (${_err}); the TLS interoperation test is left out")
  return()
endif()
kavex_test(test_tls ${CMAKE_CURRENT_LIST_DIR} DEPENDS gw_system)
target_include_directories(test_tls PRIVATE ${_tls_peer}/lib60870-C/src/inc/api ${_tls_peer}/lib60870-C/src/inc/internal
  ${_tls_peer}/lib60870-C/src/hal/inc ${_tls_peer}/lib60870-C/src/common/inc
  ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/examples)
target_link_libraries(test_tls PRIVATE ${_tls_peer}/lib60870-C/build/liblib60870.a ${KAVEX_MBEDTLS_LIBRARY}
  ${KAVEX_MBEDX509_LIBRARY} ${KAVEX_MBEDCRYPTO_LIBRARY} Threads::Threads)
add_dependencies(test_tls kavex-gw kavex-setup)
target_compile_definitions(test_tls PRIVATE KAVEX_PEER_TLS=1 KAVEX_GW_BINARY="$<TARGET_FILE:kavex-gw>"
  KAVEX_SETUP_BINARY="$<TARGET_FILE:kavex-setup>" KAVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
