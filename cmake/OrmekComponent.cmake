# ormek_component(<name>
#     [DEPS <targets...>]            public link dependencies
#     [PRIVATE_DEPS <targets...>]    private link dependencies
#     [TEST_DEPS <targets...>]       extra link dependencies of the tests
#     [BENCH_DEPS <targets...>]      extra link dependencies of the benchmarks
#     [TEST_LABELS <labels...>])     CTest labels for the component's tests
#
# Declares the library <name> from src/*.cpp (an INTERFACE library when there is no
# source), with include/ as its public include directory; tests/*.cpp become one
# GoogleTest executable <name>-tests registered with CTest; bench/*.cpp become one
# Google Benchmark executable <name>-bench, built but never run by the tests.
# Unity batches for a library in the test trees (ORMEK_UNITY_BUILD). The sources below
# keep their own translation unit: their file-local names (helpers, constants, an
# anonymous type in a coroutine frame) would clash with a neighbour's in one batch.
set(ORMEK_UNITY_ALONE
  ormek-api:src/streams.cpp ormek-api:src/shielded/reads.cpp ormek-api:src/shielded/routes.cpp
  ormek-api:src/court/requests.cpp ormek-api:src/court/cases.cpp ormek-api:src/court/disclosures.cpp
  ormek-chain-log:src/block_read_slices.cpp ormek-chain-log:src/chain_log_replay.cpp
  ormek-chain-log:src/reads.cpp ormek-chain-log:src/recompress.cpp
  ormek-deruvarav:src/braid_order.cpp ormek-deruvarav:src/ghostdag.cpp
  ormek-node:src/runtime/replay_step.cpp ormek-node:src/arms/produce_tick.cpp
  ormek-node:src/runtime/boot_chain.cpp ormek-node:src/runtime/node_body.cpp
  ormek-node:src/arms/launch_money_api.cpp
  ormek-pipeline:src/coinbase/body.cpp
  ormek-relays:src/parent_fetch.cpp ormek-relays:src/range_tasks.cpp
  ormek-relays:src/wg_hello_exchange.cpp
  ormek-shield:src/wire_verify.cpp ormek-shield:src/tree_v7.cpp
  ormek-shield:src/spend_full_v7_2.cpp ormek-shield:src/spend_full_v7_k.cpp
  ormek-shield-legacy:src/spend_full_v6.cpp
  ormek-state:src/exchange_delta.cpp ormek-state:src/roots.cpp
  vesk-codec:src/engine_support.cpp
  vesk-core:src/text.cpp vesk-core:src/secret_file.cpp
  vesk-db:src/db_read.cpp vesk-db:src/reader.cpp
  vesk-http:src/host_check.cpp vesk-http:src/server.cpp
  vesk-sqisign:src/ed25519_tables.cpp
  vesk-http:src/beast_impl.cpp)
# Libraries kept one object per file: gcc 12 takes the lambdas in vesk-p2p's coroutine frames, once
# their file is included by another, for types of a header without linkage
# (-Wsubobject-linkage), and nearly every file there has such a coroutine. The signer's
# algebra keeps many small file-local point and lattice helpers of the same names, and its
# files compile at -O2 one by one anyway.
set(ORMEK_UNITY_OFF vesk-p2p vesk-isogeny-sign)
# Test sources of <target> compiled in unity groups in the test trees: each GROUPS entry
# is one group, the stems of tests/<stem>_test.cpp separated by spaces (files of one group
# share no file-local name); a test source in no group compiles alone. A group's compile
# takes about 2 GB under the address sanitizer, so the groups of every target share one
# job pool sized from the machine's memory: a -j as wide as the processors cannot run the
# machine out of it.
cmake_host_system_information(RESULT _ormek_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR _ormek_group_jobs "${_ormek_memory_mib} / 4096")
if(_ormek_group_jobs LESS 1)
  set(_ormek_group_jobs 1)
endif()
# The property, once set, stands for CMAKE_JOB_POOLS (the fuzz tree names its pools there).
get_property(_ormek_pools GLOBAL PROPERTY JOB_POOLS)
if(NOT _ormek_pools AND DEFINED CMAKE_JOB_POOLS)
  set(_ormek_pools ${CMAKE_JOB_POOLS})
endif()
list(APPEND _ormek_pools ormek_test_groups=${_ormek_group_jobs})
set_property(GLOBAL PROPERTY JOB_POOLS ${_ormek_pools})
function(ormek_test_unity_groups target)
  cmake_parse_arguments(ARG "" "" "GROUPS" ${ARGN})
  if(NOT TARGET ${target} OR NOT ORMEK_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP JOB_POOL_COMPILE ormek_test_groups)
  set(group 0)
  foreach(names IN LISTS ARG_GROUPS)
    math(EXPR group "${group} + 1")
    string(REPLACE " " ";" names "${names}")
    foreach(n IN LISTS names)
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${n}_test.cpp)
        message(FATAL_ERROR "${target}: tests/${n}_test.cpp is in a unity group but does not exist")
      endif()
      set_source_files_properties(tests/${n}_test.cpp PROPERTIES UNITY_GROUP ${target}_${group})
    endforeach()
  endforeach()
endfunction()

function(ormek_unity_build target)
  if(NOT ORMEK_UNITY_BUILD OR target IN_LIST ORMEK_UNITY_OFF)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 12)
  foreach(entry IN LISTS ORMEK_UNITY_ALONE)
    if(entry MATCHES "^${target}:(.*)$")
      set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${CMAKE_MATCH_1}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Test executables that keep the tree's optimisation in the sanitizer tree, where the
# others' own sources are compiled at -O0 (see the top-level CMakeLists.txt). The isogeny
# arithmetic's multiplier is inline assembly that needs the registers -O0 holds back. The
# others spend their time in loops of their own or in header templates their sources
# instantiate (the safety simulation, every code point against ICU, hashing whole
# executables): at -O0 they ran 1.7-5.5 times as long as they took to compile less.
set(ORMEK_TESTS_KEEP_OPTIMISED vesk-isogeny-tests vesk-isogeny-sign-tests vesk-sqisign-tests
  vesk-grandpa-tests ormek-wallet-phrase-tests ormek-top-tests)

# GoogleTest's header, parsed once: gcc shares one precompiled copy among all test
# executables (it ignores command-line macros the header never reads); clang insists on
# identical macros, so there each test executable precompiles its own, as do those that keep -O1.
function(ormek_test_pch target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR target IN_LIST ORMEK_TESTS_KEEP_OPTIMISED)
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h>)
    return()
  endif()
  if(NOT TARGET ormek-test-pch)
    add_executable(ormek-test-pch ${PROJECT_SOURCE_DIR}/cmake/test_pch_main.cpp)
    target_link_libraries(ormek-test-pch PRIVATE GTest::gtest Threads::Threads)
    target_precompile_headers(ormek-test-pch PRIVATE <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM ormek-test-pch)
endfunction()

function(ormek_component name)
  cmake_parse_arguments(ARG "" "TEST_FILTER" "DEPS;PRIVATE_DEPS;TEST_DEPS;BENCH_DEPS;TEST_LABELS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY ORMEK_COMPONENTS ${name})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/src/*.cpp ${dir}/src/*.c ${dir}/src/*.S)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${dir}/include PRIVATE ${dir}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    ormek_unity_build(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${dir}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  if(ORMEK_BUILD_TESTS)
    file(GLOB test_srcs CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
    if(test_srcs)
      add_executable(${name}-tests ${test_srcs})
      target_include_directories(${name}-tests PRIVATE ${dir}/src ${dir}/tests)
      target_link_libraries(${name}-tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
      target_compile_definitions(${name}-tests PRIVATE ORMEK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ORMEK_TEST_DIR="${dir}/tests")
      ormek_test_pch(${name}-tests)
      set(labels unit)
      if(ARG_TEST_LABELS)
        set(labels ${ARG_TEST_LABELS})
      endif()
      # The ThreadSanitizer tree builds only some components' tests; their label picks
      # them out (an unbuilt executable's placeholder has none).
      if(ORMEK_TSAN)
        set(labels tsan)
      endif()
      # TEST_FILTER (a gtest filter) leaves out tests the component registers itself.
      set(filter_args)
      if(ARG_TEST_FILTER)
        set(filter_args TEST_FILTER ${ARG_TEST_FILTER})
      endif()
      gtest_discover_tests(${name}-tests
        WORKING_DIRECTORY ${dir}/tests
        PROPERTIES LABELS "${labels}"
        DISCOVERY_TIMEOUT 60
        ${filter_args})
    endif()
  endif()

  if(ORMEK_BUILD_BENCHES)
    file(GLOB bench_srcs CONFIGURE_DEPENDS ${dir}/bench/*.cpp)
    if(bench_srcs)
      add_executable(${name}-bench ${bench_srcs})
      target_include_directories(${name}-bench PRIVATE ${dir}/src)
      target_link_libraries(${name}-bench PRIVATE ${name} ${ARG_BENCH_DEPS} benchmark::benchmark Threads::Threads)
      target_compile_definitions(${name}-bench PRIVATE ORMEK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    endif()
  endif()
endfunction()

# Links the process-wide zeroing allocator into a shipped executable (not into
# sanitizer builds, whose runtime replaces the heap).
function(ormek_link_wipe_alloc target)
  if(NOT ORMEK_SANITIZE)
    target_link_libraries(${target} PRIVATE vesk-wipe-alloc-global)
  endif()
endfunction()

# ormek_fuzz_target(<name> <source> [LIBS <targets...>] [INCLUDES <dirs...>] [DEFINES <defs...>])
#
# A libFuzzer executable (ASan + UBSan), defined only in the clang fuzz tree
# (-DORMEK_FUZZ=ON, see scripts/fuzz-tree), where the ormek-fuzz target builds them all.
function(ormek_fuzz_target name src)
  if(NOT (ORMEK_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;INCLUDES;DEFINES" ${ARGN})
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()

# ormek_fuzz_targets(LIBS <targets...> [INCLUDES <dirs...>] [TIMEOUT <seconds>])
#
# Every fuzz/<name>_fuzz.cpp of the component as the libFuzzer target <component>-<name>
# (ormek_fuzz_target, linked with LIBS), then the component's fuzz smoke (ormek_fuzz_smoke).
function(ormek_fuzz_targets)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;INCLUDES" ${ARGN})
  get_filename_component(comp ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(src IN LISTS srcs)
    get_filename_component(n ${src} NAME_WE)
    ormek_fuzz_target(${comp}-${n} ${src} LIBS ${ARG_LIBS} INCLUDES ${ARG_INCLUDES})
  endforeach()
  if(ARG_TIMEOUT)
    ormek_fuzz_smoke(TIMEOUT ${ARG_TIMEOUT})
  else()
    ormek_fuzz_smoke()
  endif()
endfunction()

# ormek_fuzz_smoke([TIMEOUT <seconds>])
#
# The component's short fuzz run (label fuzz): fuzz/run.sh 10, on the targets of the
# shared clang tree, which the fuzz-tree test builds first; a component of more than 16
# targets gets several such runs, each on its share of them. Corpora and logs go to
# fuzz/ in the component's build directory. In the fuzz tree it puts the component's fuzz
# targets into ormek-fuzz, the set the fuzz-tree test builds.
function(ormek_fuzz_smoke)
  set_property(GLOBAL APPEND PROPERTY ORMEK_FUZZ_SMOKE_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT (ORMEK_BUILD_TESTS AND ORMEK_CLANGXX))
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  get_filename_component(comp ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB fuzz_sources ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
  list(LENGTH fuzz_sources fuzz_count)
  # More than 16 targets (run one after another, ten seconds each) would make one smoke the
  # longest test of the run: such a component gets several smokes, <comp>-fuzz-smoke-1 ...,
  # of about equal shares of its targets, which run side by side.
  set(smokes ${comp}-fuzz-smoke)
  set(smoke_${comp}-fuzz-smoke_targets "")
  file(GLOB target_sources ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  list(LENGTH target_sources target_count)
  if(target_count GREATER 16 AND target_count EQUAL fuzz_count)
    set(smokes)
    math(EXPR parts "(${target_count} + 15) / 16")
    math(EXPR share "(${target_count} + ${parts} - 1) / ${parts}")
    list(SORT target_sources)
    set(part 0)
    set(taken 0)
    foreach(src IN LISTS target_sources)
      if(taken EQUAL 0)
        math(EXPR part "${part} + 1")
        list(APPEND smokes ${comp}-fuzz-smoke-${part})
        set(smoke_${comp}-fuzz-smoke-${part}_targets "")
      endif()
      get_filename_component(target ${src} NAME_WE)
      list(APPEND smoke_${comp}-fuzz-smoke-${part}_targets ${target})
      math(EXPR taken "(${taken} + 1) % ${share}")
    endforeach()
  endif()
  foreach(smoke IN LISTS smokes)
    set(targets ${smoke_${smoke}_targets})
    if(targets)
      list(LENGTH targets n)
    else()
      set(n ${fuzz_count})
    endif()
    add_test(NAME ${smoke} COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/run.sh 10 ${targets})
    # Ten seconds a target: the cost ctest orders a fresh tree's tests by, so the longest
    # smokes start as soon as the shared tree is built instead of after the short tests.
    math(EXPR fuzz_cost "10 * ${n}")
    set_tests_properties(${smoke} PROPERTIES LABELS fuzz TIMEOUT ${ARG_TIMEOUT} COST ${fuzz_cost}
      FIXTURES_REQUIRED fuzz-tree
      ENVIRONMENT "FUZZ_BUILD_DIR=${CMAKE_CURRENT_BINARY_DIR}/fuzz;FUZZ_TREE=${CMAKE_BINARY_DIR}/fuzz-tree")
  endforeach()
endfunction()
