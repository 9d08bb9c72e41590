# IEC 104 over TLS beside lib60870-C's TLS server (built with its TLS layer
# on the system's mbedTLS, a peer only, never linked into the gateway). Build
# kavex-gw and kavex-setup first.
include(${PROJECT_SOURCE_DIR}/tests/iec/Lib60870Peer.cmake)
find_library(KAVEX_MBEDTLS_LIBRARY mbedtls)
find_library(KAVEX_MBEDX509_LIBRARY mbedx509)
find_library(KAVEX_MBEDCRYPTO_LIBRARY mbedcrypto)
set(_tls_peer ${CMAKE_BINARY_DIR}/peers-tls)
set(_tls_rc 1)
if(KAVEX_LIB60870_FOUND AND KAVEX_MBEDTLS_LIBRARY AND TARGET kavex-setup)
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/tests/tls/build-lib60870-tls.sh ${_tls_peer}
                          ${CMAKE_BINARY_DIR}/peers/lib60870-C
                  RESULT_VARIABLE _tls_rc OUTPUT_QUIET ERROR_QUIET)
endif()
if(_tls_rc EQUAL 0)
  target_include_directories(bench_tls PRIVATE ${_tls_peer}/lib60870-C/src/inc/api
    ${_tls_peer}/lib60870-C/src/inc/internal ${_tls_peer}/lib60870-C/src/hal/inc ${_tls_peer}/lib60870-C/src/common/inc
    ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(bench_tls PRIVATE ${_tls_peer}/lib60870-C/build/liblib60870.a ${KAVEX_MBEDTLS_LIBRARY}
    ${KAVEX_MBEDX509_LIBRARY} ${KAVEX_MBEDCRYPTO_LIBRARY} Threads::Threads)
  target_compile_definitions(bench_tls PRIVATE KAVEX_GW_BINARY="$<TARGET_FILE:kavex-gw>"
    KAVEX_SETUP_TOOL="$<TARGET_FILE:kavex-setup>" KAVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
else()
  # Without the peer there is nothing to compare with.
  set_target_properties(bench_tls PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
