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
function(ormek_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;BENCH_DEPS;TEST_LABELS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY ORMEK_COMPONENTS ${name})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/src/*.cpp ${dir}/src/*.c ${dir}/src/*.S)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${dir}/include PRIVATE ${dir}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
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
      set(labels unit)
      if(ARG_TEST_LABELS)
        set(labels ${ARG_TEST_LABELS})
      endif()
      gtest_discover_tests(${name}-tests
        WORKING_DIRECTORY ${dir}/tests
        PROPERTIES LABELS "${labels}"
        DISCOVERY_TIMEOUT 60)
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
