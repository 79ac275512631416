# Helpers that every area's CMakeLists.txt uses, so build settings live in one place.
#
#   quilta_library(NAME SOURCES a.cpp ... [LIBS x y])      -> static library target NAME
#   quilta_executable(NAME SOURCES ... [LIBS ...])          -> program target NAME
#   quilta_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [COST s])
#                                                           -> test binary NAME, one ctest entry
#   quilta_bench(NAME SOURCES ... [LIBS ...])                -> benchmark binary NAME (not run by ctest)

# One precompiled header for the heavy third-party headers, reused by every target.
# Its carrier file also holds asio's separately compiled implementation, so every target that
# reuses the header links it.
set(_quilta_pch_headers
  <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional>
  <shared_mutex> <string> <string_view> <unordered_map> <variant> <vector>
  <boost/asio.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <nlohmann/json.hpp> <fmt/format.h> <tl/expected.hpp>)
add_library(quilta_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/asio_impl.cpp)
target_link_libraries(quilta_pch PUBLIC quilta_base_deps)
target_precompile_headers(quilta_pch PRIVATE ${_quilta_pch_headers})

# Test binaries reuse a second header that adds gtest and gmock, which every test file includes.
# In the Debug trees (the sanitizer trees of scripts/test) the test files themselves are compiled
# unoptimised: they are glue around the program's code, which keeps its -Og, and optimising them
# doubled their compile time. Under the sanitizers they also go without UndefinedBehaviorSanitizer's
# checks of every access (alignment, null, object size) and of dynamic types, a third of their
# compiling: AddressSanitizer still checks each access they make, and the program's code keeps every
# check. The header is compiled the same way, as a precompiled header is used only with the options
# it was built with.
set(QUILTA_TEST_CODE_OPTIONS $<$<CONFIG:Debug>:-O0>)
if(QUILTA_SANITIZE_ADDRESS)
  list(APPEND QUILTA_TEST_CODE_OPTIONS -fno-sanitize=alignment,null,object-size,vptr)
endif()
if(QUILTA_BUILD_TESTS)
  add_library(quilta_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(quilta_test_pch PUBLIC quilta_base_deps GTest::gmock GTest::gtest)
  target_compile_options(quilta_test_pch PRIVATE ${QUILTA_TEST_CODE_OPTIONS})
  target_precompile_headers(quilta_test_pch PRIVATE ${_quilta_pch_headers} <gmock/gmock.h> <gtest/gtest.h>)
endif()

# In the test tree the benchmarks only show that they still build; they never run there. Their
# files are compiled unoptimised and without the sanitizers' instrumentation (a third of their
# compiling), on a header of their own made the same way; they link as the tests do.
set(QUILTA_BENCH_BUILD_ONLY OFF)
if(QUILTA_BUILD_BENCH AND QUILTA_BUILD_TESTS AND CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(QUILTA_BENCH_BUILD_ONLY ON)
  set(QUILTA_BENCH_BUILD_ONLY_OPTIONS -O0 -fno-sanitize=all)
  add_library(quilta_bench_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/bench_pch.cpp)
  target_link_libraries(quilta_bench_pch PUBLIC quilta_base_deps)
  target_compile_options(quilta_bench_pch PRIVATE ${QUILTA_BENCH_BUILD_ONLY_OPTIONS})
  target_precompile_headers(quilta_bench_pch PRIVATE ${_quilta_pch_headers})
endif()

# Unity builds: each target's sources are compiled in batches, which saves the repeated parsing and
# code generation of the project's and the third-party headers (a library's batch takes about a
# third of the time its files take one by one). Most library files hold a file-local `logger`, so
# in a batch that name is made unique to each file. A file that cannot share a batch (other
# file-local names that clash with a neighbour's) is listed in cmake/UnityExclusions.cmake and
# compiled on its own.
include(${CMAKE_CURRENT_LIST_DIR}/UnityExclusions.cmake)
set(_quilta_unity_before [=[
#define QUILTA_UNITY_CAT2(a, b) a##b
#define QUILTA_UNITY_CAT(a, b) QUILTA_UNITY_CAT2(a, b)
#define logger QUILTA_UNITY_CAT(logger_, QUILTA_UNITY_ID)]=])
set(_quilta_unity_after [=[
#undef logger
#undef QUILTA_UNITY_CAT
#undef QUILTA_UNITY_CAT2]=])
function(_quilta_unity target)
  if(NOT QUILTA_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${QUILTA_UNITY_BATCH_SIZE}
    UNITY_BUILD_UNIQUE_ID QUILTA_UNITY_ID
    UNITY_BUILD_CODE_BEFORE_INCLUDE "${_quilta_unity_before}"
    UNITY_BUILD_CODE_AFTER_INCLUDE "${_quilta_unity_after}")
  # A batch includes its files, so g++ takes their file-local types for a header's and warns when
  # one is held in a coroutine's frame or a lambda; in a file of its own the same code is fine.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  get_target_property(_srcs ${target} SOURCES)
  foreach(_s ${_srcs})
    get_filename_component(_abs ${_s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_abs})
    if(_rel IN_LIST QUILTA_UNITY_EXCLUDE)
      set_source_files_properties(${_s} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

function(_quilta_common target)
  target_link_libraries(${target} PRIVATE quilta_base_deps quilta_pch)
  target_precompile_headers(${target} REUSE_FROM quilta_pch)
endfunction()

# A target compiled on a precompiled header of its own kind, with these options; quilta_pch still
# links for asio's implementation.
function(_quilta_on_header target header)
  target_link_libraries(${target} PRIVATE quilta_base_deps quilta_pch ${header})
  target_compile_options(${target} PRIVATE ${ARGN})
  target_precompile_headers(${target} REUSE_FROM ${header})
endfunction()

# A target of test code (a test binary, a window test, a fuzz replay): compiled as the test files
# are, on the tests' header.
function(quilta_test_code target)
  _quilta_on_header(${target} quilta_test_pch ${QUILTA_TEST_CODE_OPTIONS})
endfunction()

function(quilta_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  _quilta_common(${name})
  _quilta_unity(${name})
  target_link_libraries(${name} PUBLIC quilta_base_deps ${ARG_PUBLIC_LIBS} ${ARG_LIBS})
endfunction()

function(quilta_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  _quilta_common(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()

function(quilta_test name)
  if(NOT QUILTA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;COST;SHARDS" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  quilta_test_code(${name})
  _quilta_unity(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  # A binary whose run would come near its time-out on a slow machine runs as SHARDS tests of ctest
  # (NAME.1 .. NAME.N), each with a share of its cases (gtest's own sharding), so each has the whole
  # time-out and they can run at once. COST is then the whole binary's.
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  foreach(shard RANGE 1 ${ARG_SHARDS})
    if(ARG_SHARDS EQUAL 1)
      set(test ${name})
    else()
      set(test ${name}.${shard})
      math(EXPR index "${shard} - 1")
    endif()
    add_test(NAME ${test} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${test} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
    if(NOT ARG_SHARDS EQUAL 1)
      set_tests_properties(${test} PROPERTIES ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}")
    endif()
    # ctest starts the costliest tests first; a fresh tree has no timings of its own, and on a small
    # machine a long test started last would run alone at the end. COST is about the seconds it
    # takes there.
    if(ARG_COST)
      math(EXPR cost "${ARG_COST} / ${ARG_SHARDS}")
      set_tests_properties(${test} PROPERTIES COST ${cost})
    endif()
  endforeach()
endfunction()

function(quilta_bench name)
  if(NOT QUILTA_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/bench/support/build_type.cpp)
  if(QUILTA_BENCH_BUILD_ONLY)
    _quilta_on_header(${name} quilta_bench_pch ${QUILTA_BENCH_BUILD_ONLY_OPTIONS})
  else()
    _quilta_common(${name})
  endif()
  _quilta_unity(${name})
  set_source_files_properties(${PROJECT_SOURCE_DIR}/bench/support/build_type.cpp PROPERTIES
    COMPILE_DEFINITIONS QUILTA_BUILD_TYPE="${CMAKE_BUILD_TYPE}" SKIP_UNITY_BUILD_INCLUSION ON)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

# Finds every area folder (a folder holding CMakeLists.txt) below src/, platform/, tests/ and bench/.
# Without the tests, the benchmarks still get the fake service they run against.
macro(quilta_add_areas)
  set(_roots src platform)
  if(QUILTA_BUILD_TESTS)
    list(APPEND _roots tests)
  elseif(QUILTA_BUILD_BENCH)
    list(APPEND _roots tests/support)
  endif()
  if(QUILTA_BUILD_BENCH)
    list(APPEND _roots bench)
  endif()
  set(_areas "")
  foreach(_root ${_roots})
    file(GLOB_RECURSE _lists RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/${_root}/CMakeLists.txt ${PROJECT_SOURCE_DIR}/${_root}/*/CMakeLists.txt)
    foreach(_l ${_lists})
      if(NOT _l MATCHES "/node_modules/")
        get_filename_component(_d ${_l} DIRECTORY)
        list(APPEND _areas ${_d})
      endif()
    endforeach()
  endforeach()
  list(SORT _areas)
  # Ninja starts the steps that are ready in the order the build file lists them, so the areas
  # whose units take longest come first: on a small machine the build then ends on short units,
  # not on one long one with the other cores idle.
  set(_first src/sync src/local src/mutations src/commands src/app src/upload)
  list(REMOVE_ITEM _areas ${_first})
  list(PREPEND _areas ${_first})
  foreach(_d ${_areas})
    set(_take TRUE)
    if(QUILTA_ONLY_AREAS)
      set(_take FALSE)
      foreach(_want ${QUILTA_ONLY_AREAS})
        if(_d STREQUAL _want OR _d MATCHES "^${_want}/")
          set(_take TRUE)
        endif()
      endforeach()
    endif()
    if(_take)
      add_subdirectory(${_d})
    endif()
  endforeach()
endmacro()
