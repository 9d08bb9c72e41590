# Build settings that make the tree build, and its tests start, faster; they
# change no code. Included once at the end of the top-level CMakeLists.txt,
# when every target of every folder is declared.

# Precompiled headers: the standard library, Boost, log4cxx and googletest
# headers that nearly every translation unit includes are parsed (and their
# common templates instantiated) once per target instead of once per file.
# A target of fewer than three C++ files gets none: its header would cost
# more than it saves. -DKAVEX_PCH=OFF builds every file on its own includes
# alone (the package's gcc build does, so a missing include still shows
# there: gcc's precompiled headers are large enough that loading one costs
# more than it saves).
#
# Off by default: through the compiler cache a file that uses a precompiled
# header costs more than it saves. On a miss the cache preprocesses the
# whole header again (4.6-5.2 processor-seconds for a file that compiles in
# 0.9 s with the header and 1.1-3.7 s without it; 1.8-2.6 s in the cache's
# depend mode, set below), and even a hit reads and hashes the 40-50 MB
# header (about 1 s a file, against a few hundredths without). Without the
# cache (CCACHE_DISABLE=1) it saves about a third of the compile time.
option(KAVEX_PCH "Precompile the common headers of each target of three or more C++ files" OFF)

# Only headers that cost a file that does not use them nothing but their
# loading: Boost's filesystem and asio headers are left out, as each puts
# some 150 KB of code into every file that includes them.
set(KAVEX_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <deque> <fstream>
  <functional> <iostream> <map> <memory> <mutex> <optional> <set> <sstream>
  <stdexcept> <string> <thread> <vector>
  <boost/algorithm/string/replace.hpp>
  <boost/date_time/local_time/local_time.hpp>
  <boost/date_time/posix_time/posix_time.hpp>
  <boost/format.hpp>
  <boost/lexical_cast.hpp>
  <log4cxx/logger.h>)
# Added for the targets that link googletest.
set(KAVEX_PCH_TEST_HEADERS <gtest/gtest.h>)

# Executables of a sanitizer build linked without position independence: a
# test executable starts once per test (ctest runs each test in a process of
# its own, and many tests start kavex-gw), and a position-independent one
# spends half of its start relocating the sanitizers' and the coverage
# instrumentation's tables of pointers. The release and package builds keep
# their position-independent executables.
# Unity builds: the C++ files of a library or executable are compiled in
# batches, each batch one translation unit that includes its files one after
# the other, so the headers they share (the standard library, Boost, asio,
# log4cxx, googletest) are parsed and their templates instantiated once per
# batch instead of once per file. This is what most of a cold build's
# processor time goes to: a test file of a few hundred lines spends most of
# its compile in the headers. Files of one target must therefore not define
# the same name at file scope (in an anonymous namespace, as a static
# function, as a macro left defined); a file that cannot share a batch is
# marked SKIP_UNITY_BUILD_INCLUSION. On for CI's build (scripts/test) and
# the package's (scripts/package); a developer's incremental build may keep
# it off, so that a change recompiles one file and not its batch.
option(KAVEX_UNITY "Compile the C++ files of each target in batches (unity build)" OFF)
# The same for the targets of tests/ alone: the package's tree builds its
# tests this way (scripts/test), against the library objects the package
# compiled one file at a time. A test file is then compiled only in its
# batch, never on its own with gcc (the sanitizer tree's clang compiles it
# in a batch too).
option(KAVEX_UNITY_TESTS "Compile the C++ files of each test target in batches" OFF)
set(KAVEX_UNITY_BATCH 8 CACHE STRING "Files per batch of a unity build")

if(KAVEX_FUZZ OR KAVEX_SANITIZE)
  set(_kavex_no_pie ON)
else()
  set(_kavex_no_pie OFF)
endif()

function(kavex_build_speed_below dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t ${_targets})
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "EXECUTABLE" AND _kavex_no_pie)
      target_link_options(${_t} PRIVATE -no-pie)
    endif()
    get_target_property(_dir ${_t} SOURCE_DIR)
    string(FIND "${_dir}/" "${PROJECT_SOURCE_DIR}/tests/" _in_tests)
    if((KAVEX_UNITY OR (KAVEX_UNITY_TESTS AND _in_tests EQUAL 0)) AND _type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      get_target_property(_unity_sources ${_t} SOURCES)
      list(FILTER _unity_sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
      list(LENGTH _unity_sources _unity_count)
      # A target of one C++ file (each fuzz target, each benchmark) gains
      # nothing from a batch.
      if(_unity_count GREATER 1)
        set_target_properties(${_t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KAVEX_UNITY_BATCH})
        # gcc warns in a batch of a test whose fixture is in an anonymous
        # namespace: the batch is not that file's own unit.
        target_compile_options(${_t} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
      endif()
    endif()
    if(NOT KAVEX_PCH OR NOT _type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(_sources ${_t} SOURCES)
    set(_c_sources ${_sources})
    list(FILTER _c_sources INCLUDE REGEX "\\.c$")
    list(FILTER _sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    list(LENGTH _sources _count)
    # C++ only: a target with C files would need a C header of its own.
    if(_count LESS 3 OR _c_sources)
      continue()
    endif()
    set(_headers ${KAVEX_PCH_HEADERS})
    get_target_property(_links ${_t} LINK_LIBRARIES)
    if(_links MATCHES "GTest::|kavex_test_support")
      list(APPEND _headers ${KAVEX_PCH_TEST_HEADERS})
    endif()
    target_precompile_headers(${_t} PRIVATE ${_headers})
    # Without its time stamp a header's build is the same each time, and the
    # compiler cache can serve the files that use it (its sloppiness for
    # precompiled headers, and its depend mode: no second preprocessing).
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      target_compile_options(${_t} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
    endif()
    if(CCACHE_PROGRAM)
      set_property(TARGET ${_t} PROPERTY CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_DEPEND=1
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub ${_subdirs})
    kavex_build_speed_below(${_sub})
  endforeach()
endfunction()

kavex_build_speed_below(${PROJECT_SOURCE_DIR})
