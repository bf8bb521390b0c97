# Extra compile options of the code of test programs, benchmarks and fuzz targets (not of the
# libraries they test): CI compiles it without optimisation, which halves its compile time and
# leaves the libraries' code as optimised as everywhere else.
set(TAVRO_TEST_CODE_OPTIONS "" CACHE STRING "Compile options of test, benchmark and fuzz-target code")

# tavro_no_fuzz_coverage(<target>): in a fuzz tree every library carries libFuzzer's coverage
# hooks for the fuzz targets; a program's own code that no fuzzer runs (tests, benchmarks, tools)
# is compiled without them, which spares it a call on every comparison.
function(tavro_no_fuzz_coverage target)
  if(TAVRO_BUILD_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# tavro_add_pch(<holder> LIBS <libs...> HEADERS <headers...>): an object library that only holds a
# precompiled header of HEADERS, compiled as the code of test programs and benchmarks is; those
# programs reuse it (REUSE_FROM <holder>) instead of parsing the same headers in every unit, about
# half of a small unit's compile. Called from the top-level CMakeLists.txt after every tree-wide
# option is set, so the header is made with the options every such unit gets (a program that
# changes what those headers mean, such as NDEBUG, sets DISABLE_PRECOMPILE_HEADERS). ccache caches
# such units only with its pch_defines and time_macros sloppiness, which the top-level launcher sets.
function(tavro_add_pch holder)
  cmake_parse_arguments(P "" "" "LIBS;HEADERS" ${ARGN})
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/${holder}.cpp" CONTENT "// Holds a precompiled header.\n")
  add_library(${holder} OBJECT "${CMAKE_BINARY_DIR}/${holder}.cpp")
  target_link_libraries(${holder} PRIVATE ${P_LIBS})
  target_compile_options(${holder} PRIVATE ${TAVRO_TEST_CODE_OPTIONS})
  tavro_no_fuzz_coverage(${holder})
  # A header precompiled for a library unit (-fPIC) does not fit a program's (-fPIE).
  set_target_properties(${holder} PROPERTIES UNITY_BUILD OFF POSITION_INDEPENDENT_CODE OFF)
  if(CMAKE_POSITION_INDEPENDENT_CODE)
    target_compile_options(${holder} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Without the headers' times in it the header is the same on every build, which ccache needs.
    target_compile_options(${holder} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
  target_precompile_headers(${holder} PRIVATE ${P_HEADERS})
endfunction()

# tavro_register_test_suites(<target> <serial gtest filter> <cases per batch>): one CTest test
# per batch of suites of the program (cmake/TavroTestSuites.cmake), listed when CTest starts and
# the program is newer than the last list.
function(tavro_register_test_suites target serial batch)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT
"if(EXISTS [==[$<TARGET_FILE:${target}>]==])
  if(NOT EXISTS [==[${base}.cmake]==] OR
     NOT [==[${base}.cmake]==] IS_NEWER_THAN [==[$<TARGET_FILE:${target}>]==] OR
     NOT [==[${base}.cmake]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR
     NOT [==[${base}.cmake]==] IS_NEWER_THAN [==[${PROJECT_SOURCE_DIR}/cmake/TavroTestSuites.cmake]==])
    include([==[${PROJECT_SOURCE_DIR}/cmake/TavroTestSuites.cmake]==])
    tavro_test_suites(PROGRAM ${target} EXECUTABLE [==[$<TARGET_FILE:${target}>]==]
                      OUTPUT [==[${base}.cmake]==] SERIAL [==[${serial}]==] TIMEOUT 900
                      BATCH ${batch})
  endif()
  include([==[${base}.cmake]==])
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# tavro_add_tests(<target> SOURCES <files...> LIBS <libs...> [SERIAL <gtest filter>] [SUITES_APART])
# One GoogleTest executable per library; CTest names are Suite.Case, a process per case, or with
# TAVRO_TEST_BATCH_CASES above 0 (what CI runs) program:Suite[+Suite...], a few suites per process.
# SUITES_APART keeps a process per suite there: for programs whose cases mostly wait on real-time
# calls, which run side by side better than one after the other.
function(tavro_add_tests target)
  if(NOT TAVRO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SUITES_APART" "SERIAL" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_options(${target} PRIVATE ${TAVRO_TEST_CODE_OPTIONS})
  tavro_no_fuzz_coverage(${target})
  target_precompile_headers(${target} REUSE_FROM tavro_pch_test_support)
  # A test program's sources form one unity batch: most of a test unit's compile is the
  # project's headers it shares with the program's other units.
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                                             UNITY_BUILD_BATCH_SIZE 0)
  if(TAVRO_TEST_BATCH_CASES GREATER 0)
    set(batch ${TAVRO_TEST_BATCH_CASES})
    if(T_SUITES_APART)
      set(batch 1)
    endif()
    tavro_register_test_suites(${target} "${T_SERIAL}" ${batch})
  elseif(T_SERIAL)
    # SERIAL <gtest filter>: those cases run with no other test beside them.
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "-${T_SERIAL}"
                         PROPERTIES TIMEOUT 300)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "${T_SERIAL}"
                         PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# tavro_add_bench(<name> SOURCES <files...> LIBS <libs...>)
# Benchmarks live in bench/, are built with the tree, and are run by scripts/bench.sh only.
function(tavro_add_bench name)
  if(NOT TAVRO_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_compile_options(${name} PRIVATE ${TAVRO_TEST_CODE_OPTIONS})
  tavro_no_fuzz_coverage(${name})
  target_precompile_headers(${name} REUSE_FROM tavro_pch_bench)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# tavro_unity_apart(<target> <sources...>): the given sources of <target> form a unity batch of
# their own and the rest batches as usual. A program takes whole batches out of a library's
# archive: sources that call the engines above the library's layer, which not every program that
# uses the rest links, are kept apart from the rest (or a leaf that such a program uses alone is
# kept apart from sources that call them).
function(tavro_unity_apart target)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
  get_target_property(sources ${target} SOURCES)
  set(batch ${CMAKE_UNITY_BUILD_BATCH_SIZE})
  if(NOT batch OR batch LESS 1)
    set(batch 1000000)
  endif()
  set(index 0)
  foreach(source IN LISTS sources)
    if(source IN_LIST ARGN)
      set(group apart)
    else()
      math(EXPR group "${index} / ${batch}")
      math(EXPR index "${index} + 1")
    endif()
    set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
  endforeach()
endfunction()
