# Registers a GoogleTest program's cases with CTest a few suites per process: consecutive suites
# of the program run in one process (gtest filter "A.*:B.*") until the process holds at least
# BATCH cases. Starting and stopping a sanitized program costs up to a third of a second (loading
# FFmpeg's libraries, relocations, the leak checker's scan at exit) and most cases take less than
# that; a suite with BATCH cases or more keeps a process of its own.
#
# Included by CTest before it runs (the directory's TEST_INCLUDE_FILES): lists the program's
# cases when the program is newer than the last list and writes one add_test per batch. Cases
# matched by SERIAL (a gtest filter) are left out of their suites and run one per process with
# no other test beside them.

# tavro_list_cases(<executable> <gtest filter or ""> <out var>): the program's Suite.Case names.
# Suite lines end in '.', optionally followed by a "# TypeParam = ..." comment; case lines are
# indented.
function(tavro_list_cases executable filter out)
  set(args --gtest_list_tests)
  if(filter)
    list(APPEND args "--gtest_filter=${filter}")
  endif()
  execute_process(COMMAND "${executable}" ${args} OUTPUT_VARIABLE listing RESULT_VARIABLE status
                  TIMEOUT 120)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${executable} --gtest_list_tests failed (${status})")
  endif()
  set(cases "")
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #]+)\\.")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ #]+)")
      list(APPEND cases "${suite}.${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${cases}" PARENT_SCOPE)
endfunction()

# tavro_append_batch(<content var> <suites>): appends the test of one batch of suites; reads
# S_PROGRAM, S_EXECUTABLE, S_TIMEOUT and negative of tavro_test_suites.
macro(tavro_append_batch content batch_suites)
  string(REPLACE ";" "+" name "${batch_suites}")
  string(REPLACE ";" ".*:" patterns "${batch_suites}")
  set(name "${S_PROGRAM}:${name}")
  string(APPEND ${content}
         "add_test([==[${name}]==] [==[${S_EXECUTABLE}]==] [==[--gtest_filter=${patterns}.*${negative}]==])\n"
         "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${S_TIMEOUT})\n")
endmacro()

# tavro_test_suites(PROGRAM <name> EXECUTABLE <path> OUTPUT <file> SERIAL <filter> TIMEOUT <seconds>
#                   BATCH <cases>)
# CTest names are <program>:<suite>[+<suite>...] (suite names repeat across programs) and
# Suite.Case for the serial cases. A suite all of whose cases are serial gets no process.
function(tavro_test_suites)
  cmake_parse_arguments(S "" "PROGRAM;EXECUTABLE;OUTPUT;SERIAL;TIMEOUT;BATCH" "" ${ARGN})
  tavro_list_cases("${S_EXECUTABLE}" "" cases)
  set(serial_cases "")
  set(negative "")
  if(S_SERIAL)
    tavro_list_cases("${S_EXECUTABLE}" "${S_SERIAL}" serial_cases)
    set(negative "-${S_SERIAL}")
  endif()
  # The suites in the program's order, with the number of their cases that are not serial.
  set(suites "")
  foreach(case IN LISTS cases)
    list(FIND serial_cases "${case}" serial_index)
    if(serial_index EQUAL -1)
      # Suite and case names hold no '.': the suite is what comes before it.
      string(REGEX REPLACE "\\..*$" "" suite "${case}")
      list(FIND suites "${suite}" seen)
      if(seen EQUAL -1)
        list(APPEND suites "${suite}")
        set(count_${suite} 0)
      endif()
      math(EXPR count_${suite} "${count_${suite}} + 1")
    endif()
  endforeach()
  set(content "")
  set(batch "")
  set(held 0)
  foreach(suite IN LISTS suites)
    list(APPEND batch "${suite}")
    math(EXPR held "${held} + ${count_${suite}}")
    if(held GREATER_EQUAL S_BATCH)
      tavro_append_batch(content "${batch}")
      set(batch "")
      set(held 0)
    endif()
  endforeach()
  if(batch)
    tavro_append_batch(content "${batch}")
  endif()
  foreach(case IN LISTS serial_cases)
    string(APPEND content
           "add_test([==[${case}]==] [==[${S_EXECUTABLE}]==] [==[--gtest_filter=${case}]==])\n"
           "set_tests_properties([==[${case}]==] PROPERTIES TIMEOUT ${S_TIMEOUT} RUN_SERIAL TRUE)\n")
  endforeach()
  file(WRITE "${S_OUTPUT}" "${content}")
endfunction()
