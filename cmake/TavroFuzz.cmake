# The fuzz build (TAVRO_FUZZ=ON): a tree of its own, configured with clang, in which every library
# carries libFuzzer's coverage hooks and AddressSanitizer + UndefinedBehaviorSanitizer, and the
# targets under fuzz/ link libFuzzer's main. scripts/fuzz.sh configures and runs it; fuzz/README.md
# says how to add a target.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "TAVRO_FUZZ needs clang (libFuzzer): configure with "
                      "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ (scripts/fuzz.sh does)")
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

# tavro_fuzz_area(LIBS <libs...> [INCLUDES <dirs...>])
# Called by fuzz/<area>/CMakeLists.txt: every <target>.cpp in that folder becomes the fuzzer
# fuzz_<target>, linked with the area's libraries (and given its include folders), with its seed corpus in corpus/<target>/ and an
# optional dictionary <target>.dict beside it. An area whose libraries this tree does not build is
# left out. Each fuzzer is also a CTest case, Fuzz.<target>: it replays the committed corpus and
# then fuzzes for TAVRO_FUZZ_SECONDS from a fixed seed (the CI regression run).
set(TAVRO_FUZZ_SECONDS 3 CACHE STRING "Seconds each fuzzer runs in its CTest case after the replay")
set(TAVRO_FUZZ_SUPPORT_DIR ${CMAKE_SOURCE_DIR}/fuzz/support)

function(tavro_fuzz_area)
  cmake_parse_arguments(A "" "" "LIBS;INCLUDES" ${ARGN})
  get_filename_component(area ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  foreach(lib IN LISTS A_LIBS)
    if(NOT TARGET ${lib})
      message(STATUS "fuzz/${area}: left out, ${lib} is not built in this tree")
      return()
    endif()
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(source IN LISTS sources)
    get_filename_component(name ${source} NAME_WE)
    set(target fuzz_${name})
    add_executable(${target} ${source})
    target_include_directories(${target} PRIVATE ${TAVRO_FUZZ_SUPPORT_DIR} ${A_INCLUDES})
    target_link_libraries(${target} PRIVATE ${A_LIBS})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(tavro_fuzzers ${target})

    # A target that defines tavroFuzzSeeds() also gets fuzz_<target>_seeds, which writes those
    # seeds into the folder it is given (fuzz/support/write_seeds.cpp); built on demand.
    file(STRINGS ${source} seed_function REGEX "tavroFuzzSeeds\\(\\)")
    if(seed_function)
      add_executable(${target}_seeds ${source} ${TAVRO_FUZZ_SUPPORT_DIR}/write_seeds.cpp)
      target_include_directories(${target}_seeds PRIVATE ${TAVRO_FUZZ_SUPPORT_DIR} ${A_INCLUDES})
      target_link_libraries(${target}_seeds PRIVATE ${A_LIBS})
      set_target_properties(${target}_seeds PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    endif()

    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    if(NOT IS_DIRECTORY ${corpus})
      message(FATAL_ERROR "fuzz/${area}/${name}.cpp has no seed corpus: add fuzz/${area}/corpus/${name}/")
    endif()
    set(options -seed=1 -max_total_time=${TAVRO_FUZZ_SECONDS} -timeout=25 -rss_limit_mb=2560
                -print_final_stats=1 -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz-crashes/${name}-)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.dict)
      list(APPEND options -dict=${CMAKE_CURRENT_SOURCE_DIR}/${name}.dict)
    endif()
    # New inputs go to a scratch folder in the build tree, so a run never writes the sources.
    set(scratch ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
    file(MAKE_DIRECTORY ${scratch} ${CMAKE_BINARY_DIR}/fuzz-crashes)
    add_test(NAME Fuzz.${name} COMMAND $<TARGET_FILE:${target}> ${options} ${scratch} ${corpus})
    set_tests_properties(Fuzz.${name} PROPERTIES TIMEOUT 300)
    # scripts/fuzz.sh finds the targets, their folders and dictionaries here.
    file(APPEND ${TAVRO_FUZZ_MANIFEST} "${name}\t${CMAKE_CURRENT_SOURCE_DIR}\n")
  endforeach()
endfunction()
