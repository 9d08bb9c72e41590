# Finds the lib60870-C peer (shared/peers/lib60870 beside the checkout or
# beside the local repository it was cloned from, or KAVEX_PEERS_DIR) and
# builds it once into <build>/peers with its own script.
# Sets KAVEX_LIB60870_FOUND, KAVEX_LIB60870_LIBRARY, KAVEX_LIB60870_INCLUDES.
if(DEFINED KAVEX_LIB60870_FOUND)
  return()
endif()
set(KAVEX_PEERS_DIR "" CACHE PATH "Folder of the outside test peers (holds lib60870/build.sh)")
set(_peer_script "")
# A clone made elsewhere (CI clones into a temporary folder) finds the peers
# beside the repository it was cloned from, when that is a local folder.
set(_origin_peers "")
execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} config --get remote.origin.url
                OUTPUT_VARIABLE _origin OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(_origin AND IS_DIRECTORY "${_origin}")
  set(_origin_peers ${_origin}/../shared/peers)
endif()
foreach(_dir ${KAVEX_PEERS_DIR} ${PROJECT_SOURCE_DIR}/../shared/peers ${PROJECT_SOURCE_DIR}/../../shared/peers
        ${_origin_peers})
  if(_dir AND EXISTS ${_dir}/lib60870/build.sh)
    set(_peer_script ${_dir}/lib60870/build.sh)
    break()
  endif()
endforeach()
set(KAVEX_LIB60870_FOUND FALSE)
if(_peer_script)
  set(_dest ${CMAKE_BINARY_DIR}/peers)
  execute_process(COMMAND bash ${_peer_script} ${_dest} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(_rc EQUAL 0 AND EXISTS ${_dest}/lib60870-C/build/liblib60870.a)
    set(KAVEX_LIB60870_FOUND TRUE)
    set(KAVEX_LIB60870_LIBRARY ${_dest}/lib60870-C/build/liblib60870.a)
    set(KAVEX_LIB60870_INCLUDES ${_dest}/lib60870-C/src/inc/api ${_dest}/lib60870-C/src/inc/internal
        ${_dest}/lib60870-C/src/hal/inc ${_dest}/lib60870-C/src/common/inc)
  else()
    message(WARNING "lib60870-C peer did not build (${_err}); its comparison tests are left out")
  endif()
else()
  message(STATUS "lib60870-C peer not found beside the checkout; its comparison tests are left out")
endif()
