# Registers a GoogleTest program's cases with CTest one suite per process: a suite's cases run in
# one process of the program (gtest filter "Suite.*"). Each process start of a sanitized program
# costs about a third of a second (loading FFmpeg's libraries, relocations, the leak checker's
# scan at exit) and most cases take less than that, so a process per case spent about half of
# the tests' time on starting and stopping programs.
#
# Included by CTest before it runs (the directory's TEST_INCLUDE_FILES): lists the program's
# cases when the program is newer than the last list and writes one add_test per suite. Cases
# matched by SERIAL (a gtest filter) are left out of their suites and run one per process with
# no other test beside them.

# tavro_test_suites(PROGRAM <name> EXECUTABLE <path> OUTPUT <file> SERIAL <filter> TIMEOUT <seconds>)
# CTest names are <program>:<suite> (suite names repeat across programs) and Suite.Case for the
# serial cases.
function(tavro_test_suites)
  cmake_parse_arguments(S "" "PROGRAM;EXECUTABLE;OUTPUT;SERIAL;TIMEOUT" "" ${ARGN})
  execute_process(COMMAND "${S_EXECUTABLE}" --gtest_list_tests
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 120)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${S_EXECUTABLE} --gtest_list_tests failed (${status})")
  endif()
  set(serial_cases "")
  if(S_SERIAL)
    execute_process(COMMAND "${S_EXECUTABLE}" --gtest_list_tests "--gtest_filter=${S_SERIAL}"
                    OUTPUT_VARIABLE serial_listing RESULT_VARIABLE status TIMEOUT 120)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${S_EXECUTABLE} --gtest_list_tests failed (${status})")
    endif()
    string(REPLACE "\n" ";" serial_lines "${serial_listing}")
    foreach(line IN LISTS serial_lines)
      if(line MATCHES "^([^ #]+)\\.")
        set(suite "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^  ([^ #]+)")
        list(APPEND serial_cases "${suite}.${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()

  set(negative "")
  if(S_SERIAL)
    set(negative "-${S_SERIAL}")
  endif()
  set(content "")
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # Suite lines end in '.', optionally followed by a "# TypeParam = ..." comment; case lines are
    # indented. A suite all of whose cases are serial gets no process of its own.
    if(line MATCHES "^([^ #]+)\\.")
      set(suite "${CMAKE_MATCH_1}")
      set(has_other FALSE)
    elseif(line MATCHES "^  ([^ #]+)")
      list(FIND serial_cases "${suite}.${CMAKE_MATCH_1}" serial_index)
      if(serial_index EQUAL -1 AND NOT has_other)
        set(has_other TRUE)
        set(name "${S_PROGRAM}:${suite}")
        string(APPEND content
               "add_test([==[${name}]==] [==[${S_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*${negative}]==])\n"
               "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${S_TIMEOUT})\n")
      endif()
    endif()
  endforeach()
  foreach(case IN LISTS serial_cases)
    string(APPEND content
           "add_test([==[${case}]==] [==[${S_EXECUTABLE}]==] [==[--gtest_filter=${case}]==])\n"
           "set_tests_properties([==[${case}]==] PROPERTIES TIMEOUT ${S_TIMEOUT} RUN_SERIAL TRUE)\n")
  endforeach()
  file(WRITE "${S_OUTPUT}" "${content}")
endfunction()
