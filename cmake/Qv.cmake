# Project-wide build conventions: warnings, sanitizers, ccache, and the helpers every folder
# uses to declare its library, tests and benchmarks.

# On in the dev and tsan presets (the trees CI builds): a new warning in the project's own code
# fails the build. Headers of other libraries come in as system headers and stay quiet.
option(QV_WERROR "Treat warnings as errors" OFF)
set(QV_SANITIZE "" CACHE STRING "Comma-separated sanitizers (address,undefined or thread)")
option(QV_TSAN "Thread-sanitizer build: only tests marked TSAN are registered" OFF)

# Compilations go through ccache, set up so that a tree in another folder (a fresh clone, a
# second work tree) reuses what this one compiled: paths under the source root reach the compiler
# relative to the build folder (base_dir), the build folder's absolute path is not hashed
# (hash_dir off; debug information then names the folder that first compiled the object), and
# the cache holds the dev, tsan and release trees together. The cache itself stays where ccache
# keeps it for the user ($CCACHE_DIR, else ~/.cache/ccache).
find_program(QV_CCACHE ccache)
set(QV_CCACHE_MAXSIZE "30G" CACHE STRING "Size of the compiler cache shared by every tree")
if(QV_CCACHE)
  set(qv_launcher env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_MAXSIZE=${QV_CCACHE_MAXSIZE} ${QV_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${qv_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${qv_launcher})
endif()

# Compilations and links run in pools sized by the machine's memory as well as its cores, so
# that whatever -j the build is given, what runs at once fits in memory. Measured on this
# project's dev tree (ASan + UBSan, debug information): a compilation peaks at up to 1.5 GB (the
# largest integration test files), a link of a test binary at close to 3 GB; the release and
# tsan trees need less. Two thirds of the memory, less 2 GB left to the system and the test
# servers, go to compilations, one third to links: 16 compilations and 7 links at once had the
# kernel kill the compiler on a 23 GB machine. QV_COMPILE_JOBS and QV_LINK_JOBS set other sizes.
cmake_host_system_information(RESULT qv_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
cmake_host_system_information(RESULT qv_cores QUERY NUMBER_OF_LOGICAL_CORES)
if(QV_SANITIZE)
  set(qv_compile_mib 1536)
  set(qv_link_mib 3072)
else()
  set(qv_compile_mib 1024)
  set(qv_link_mib 2048)
endif()
math(EXPR qv_budget_mib "${qv_memory_mib} - 2048")
math(EXPR qv_default_compile_jobs "${qv_budget_mib} * 2 / 3 / ${qv_compile_mib}")
math(EXPR qv_default_link_jobs "${qv_budget_mib} / 3 / ${qv_link_mib}")
if(qv_default_compile_jobs GREATER qv_cores)
  set(qv_default_compile_jobs ${qv_cores})
endif()
foreach(v qv_default_compile_jobs qv_default_link_jobs)
  if(${v} LESS 1)
    set(${v} 1)
  endif()
endforeach()
set(QV_COMPILE_JOBS "${qv_default_compile_jobs}" CACHE STRING "How many compilations run at once")
set(QV_LINK_JOBS "${qv_default_link_jobs}" CACHE STRING "How many links run at once")
set_property(GLOBAL APPEND PROPERTY JOB_POOLS qv_compile=${QV_COMPILE_JOBS} qv_link=${QV_LINK_JOBS})
set(CMAKE_JOB_POOL_COMPILE qv_compile)
set(CMAKE_JOB_POOL_LINK qv_link)
message(STATUS "Build pools: ${QV_COMPILE_JOBS} compilations and ${QV_LINK_JOBS} links at once (${qv_memory_mib} MiB, ${qv_cores} cores)")

add_compile_options(-Wall -Wextra -fno-omit-frame-pointer)
# GCC 12, once it inlines a Boost.Asio awaitable's frame allocation (asio's recycling allocator,
# aligned_new) next to the frame's release (awaitable_frame_base::operator delete), reports a
# mismatched new/delete at the closing brace of every coroutine: a false positive. It is issued
# in our function, not in the Boost header, so a pragma around the include does not reach it;
# the warning is off only for that compiler and only in the optimised builds where it arises.
add_compile_options(
  "$<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>,$<NOT:$<CONFIG:Debug>>>:-Wno-mismatched-new-delete>")
if(QV_WERROR)
  add_compile_options(-Werror)
endif()
if(QV_SANITIZE)
  add_compile_options(-fsanitize=${QV_SANITIZE} -fno-sanitize-recover=undefined)
  if(QV_SANITIZE MATCHES "thread")
    # libstdc++'s atomic fences, reached through the Boost headers, warn under TSan only.
    add_compile_options(-Wno-tsan)
  endif()
  if(QV_SANITIZE MATCHES "undefined")
    # JavaScriptCore's inlined shared_ptr code can bind to our instantiation of libstdc++'s
    # out-of-line release function; the vptr check there then sees JSC's objects without our
    # type information and aborts a healthy program.
    add_compile_options(-fno-sanitize=vptr)
  endif()
  add_link_options(-fsanitize=${QV_SANITIZE})
endif()

# qv_add_all_subdirectories(<root>...): add every folder holding a CMakeLists.txt.
function(qv_add_all_subdirectories)
  foreach(root IN LISTS ARGN)
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS
         RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${root}/CMakeLists.txt
         ${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt)
    list(FILTER lists EXCLUDE REGEX "node_modules")
    list(SORT lists)
    foreach(l IN LISTS lists)
      get_filename_component(dir ${l} DIRECTORY)
      add_subdirectory(${CMAKE_SOURCE_DIR}/${dir})
    endforeach()
  endforeach()
endfunction()

# qv_target_name(<out> <dir>): platform/json -> qv_platform_json
function(qv_target_name out dir)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  string(REPLACE "/" "_" name "qv_${rel}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)

# Every build re-checks the includes of the program once one of its sources changed, so an
# include that runs against the layers fails the build, not only the next configuration.
file(GLOB_RECURSE qv_layer_sources CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/platform/*.hpp ${CMAKE_SOURCE_DIR}/platform/*.cpp
     ${CMAKE_SOURCE_DIR}/core/*.hpp ${CMAKE_SOURCE_DIR}/core/*.cpp
     ${CMAKE_SOURCE_DIR}/shell/*.hpp ${CMAKE_SOURCE_DIR}/shell/*.cpp)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/layers.checked
  COMMAND ${CMAKE_COMMAND} -DQV_SOURCE_DIR=${CMAKE_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/layers.checked
  DEPENDS ${qv_layer_sources} ${CMAKE_CURRENT_LIST_DIR}/Layers.cmake ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake
  COMMENT "Checking that includes run shell -> core -> platform"
  VERBATIM)
add_custom_target(qv_layers ALL DEPENDS ${CMAKE_BINARY_DIR}/layers.checked)

# qv_library(SOURCES ... DEPS ... [PRIVATE_DEPS ...])
# Declares the folder's one library, named after its path (core/accounts -> qv_core_accounts).
# Headers are included from the repository root: #include "core/accounts/manager.hpp".
# A dependency or an include that runs against the layers (cmake/Layers.cmake) stops the
# configuration.
function(qv_library)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  qv_target_name(name ${CMAKE_CURRENT_SOURCE_DIR})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  qv_check_layers(${name} "${folder}" ${A_DEPS} ${A_PRIVATE_DEPS})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# qv_test(<name> LABELS unit|integration|e2e SOURCES ... DEPS ... [SERVERS moto rgw ...]
#         [TSAN] [TIMEOUT s] [ENVIRONMENT VAR=value ...])
# One GoogleTest binary; every TEST in it becomes its own CTest test carrying the labels.
# SERVERS attaches the test-server fixtures of tests/support (see tests/support/README.md).
# TSAN marks a test that also runs in the thread-sanitizer build.
function(qv_test name)
  cmake_parse_arguments(A "TSAN" "TIMEOUT" "LABELS;SOURCES;DEPS;SERVERS;ENVIRONMENT" ${ARGN})
  if(QV_TSAN AND NOT A_TSAN)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(labels ${A_LABELS})
  if(A_TSAN)
    list(APPEND labels tsan)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  set(env ${A_ENVIRONMENT} "QV_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "QV_BINARY_DIR=${CMAKE_BINARY_DIR}")
  set(fixtures "")
  if(A_SERVERS)
    qv_servers_for_test(fixtures env ${A_SERVERS})
  endif()
  # gtest_discover_tests (PRE_TEST, CMake 3.25) expands PROPERTIES unquoted three times on the
  # way to set_tests_properties: without escaping, a list value keeps only its first entry
  # and the rest turn into bogus property names. Seven backslashes survive those expansions.
  string(REPEAT "\\" 7 bs)
  foreach(v labels env fixtures)
    string(REPLACE ";" "${bs};" ${v} "${${v}}")
  endforeach()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT}
               ENVIRONMENT "${env}"
               FIXTURES_REQUIRED "${fixtures}")
  if(A_TSAN AND QV_TSAN)
    add_dependencies(qv_tsan_all ${name})
  endif()
endfunction()

if(NOT TARGET qv_tsan_all)
  add_custom_target(qv_tsan_all)
endif()

# Placeholder until tests/support defines the real fixtures; replaced by its servers.cmake.
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/support/servers.cmake)
  include(${CMAKE_SOURCE_DIR}/tests/support/servers.cmake)
else()
  function(qv_servers_for_test fixtures_out env_out)
    message(FATAL_ERROR "test servers requested but tests/support/servers.cmake is missing")
  endfunction()
endif()

# qv_bench(<name> SOURCES ... DEPS ...): a benchmark binary, built in every preset, run by
# `make bench` through bench/run.
function(qv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(QV_TSAN)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY QV_BENCHMARKS ${name})
endfunction()
