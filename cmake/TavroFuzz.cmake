# The fuzz build (TAVRO_BUILD_FUZZ=ON): a clang tree in which every library carries libFuzzer's
# coverage hooks and AddressSanitizer + UndefinedBehaviorSanitizer (added by the top-level
# CMakeLists.txt), and the targets of fuzz/ link libFuzzer's main. The test programs of the same
# tree link the libraries without libFuzzer's main (the sanitizer runtime answers the hooks), so
# scripts/test.sh builds tests, benchmarks and fuzz targets in one tree; scripts/fuzz.sh builds a
# tree of its own for its timed runs. fuzz/README.md says how to add a target. Included by the top-level CMakeLists.txt before the
# areas, so tavro_add_fuzz can be called from any CMakeLists.txt (a no-op in other trees).
set(TAVRO_FUZZ_SECONDS 2 CACHE STRING "Seconds each fuzzer runs in its CTest case after the replay")

if(TAVRO_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TAVRO_BUILD_FUZZ needs clang (libFuzzer): configure with "
                        "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ (scripts/fuzz.sh does)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  enable_testing()
  add_custom_target(tavro_fuzzers)
  # scripts/fuzz.sh finds the targets, their folders and dictionaries here.
  set(TAVRO_FUZZ_MANIFEST ${CMAKE_BINARY_DIR}/fuzz/targets.txt)
  file(WRITE ${TAVRO_FUZZ_MANIFEST} "")
endif()

# tavro_add_fuzz(<name> SOURCES <files...> LIBS <libs...> [INCLUDES <dirs...>])
# The fuzzer <name> (by convention <parser>_fuzz), built from SOURCES (relative to the calling
# folder, normally fuzz/) and linked with LIBS. Its seed corpus is corpus/<name>/ and its optional
# dictionary <name>.dict, both beside the calling CMakeLists.txt. When the first source defines
# tavroFuzzSeeds(), <name>_seeds writes those seeds: <name>_seeds corpus/<name>.
# Each fuzzer is also the CTest case Fuzz.<name>: it replays the committed corpus and then fuzzes
# TAVRO_FUZZ_SECONDS from a fixed seed (the CI regression run).
function(tavro_add_fuzz name)
  if(NOT TAVRO_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  set(support ${CMAKE_SOURCE_DIR}/fuzz)
  # The target's sources are compiled once for the fuzzer and its seed writer.
  add_library(${name}_objects OBJECT ${F_SOURCES})
  target_include_directories(${name}_objects PRIVATE ${support} ${F_INCLUDES})
  target_link_libraries(${name}_objects PRIVATE ${F_LIBS})
  target_compile_options(${name}_objects PRIVATE ${TAVRO_TEST_CODE_OPTIONS})
  add_executable(${name} $<TARGET_OBJECTS:${name}_objects>)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(tavro_fuzzers ${name})

  list(GET F_SOURCES 0 first)
  get_filename_component(first ${first} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  file(STRINGS ${first} seed_function REGEX "tavroFuzzSeeds\\(\\)")
  if(seed_function)
    # The seed writers' common main is compiled once for all of them.
    if(NOT TARGET tavro_seed_writer_fuzz_objects)
      add_library(tavro_seed_writer_fuzz_objects OBJECT ${support}/write_seeds.cpp)
    endif()
    add_executable(${name}_seeds $<TARGET_OBJECTS:${name}_objects>
                                 $<TARGET_OBJECTS:tavro_seed_writer_fuzz_objects>)
    target_link_libraries(${name}_seeds PRIVATE ${F_LIBS})
    set_target_properties(${name}_seeds PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  endif()

  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus: add ${corpus}/")
  endif()
  set(options -seed=1 -max_total_time=${TAVRO_FUZZ_SECONDS} -timeout=25 -rss_limit_mb=2560
              -print_final_stats=1 -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz-crashes/${name}-)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.dict)
    list(APPEND options -dict=${CMAKE_CURRENT_SOURCE_DIR}/${name}.dict)
  endif()
  # New inputs go to a scratch folder in the build tree, so a run never writes the sources.
  set(scratch ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${scratch} ${CMAKE_BINARY_DIR}/fuzz-crashes)
  add_test(NAME Fuzz.${name} COMMAND ${name} ${options} ${scratch} ${corpus})
  set_tests_properties(Fuzz.${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
  file(APPEND ${TAVRO_FUZZ_MANIFEST} "${name}\t${CMAKE_CURRENT_SOURCE_DIR}\n")
endfunction()
