# Writes the ctest file of one GoogleTest program: one test per suite (all of
# a parameterised suite's cases together), or one per case for the suites
# that PER_CASE matches (suites whose cases are each slow). A process start of
# the sanitizer build is costly, so suites of quick cases share one. Tests
# whose names WIDE matches keep about two cores busy (a multi-threaded engine
# or a Java start): ctest counts two slots for them, so that a full run does
# not put more work on the machine than it has cores. The cases that start
# programs start before the quick suites, the wide ones first, so that the
# end of a run is not a crowd of them.
#
#   cmake -D EXE=... -D OUT=... -D TIMEOUT=... -D PER_CASE=regex [-D WIDE=regex] -P gtest_suites.cmake
execute_process(COMMAND "${EXE}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}): ${err}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(suite "")
set(suites "")
macro(add_one name filter cost)
  string(APPEND script
    "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${TIMEOUT} SKIP_RETURN_CODE 77"
    " LABELS [==[${LABEL}]==] COST ${cost})\n")
  if(NOT WIDE STREQUAL "" AND "${name}" MATCHES "${WIDE}")
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES PROCESSORS 2 COST 100)\n")
  endif()
endmacro()
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(PER_CASE STREQUAL "" OR NOT suite MATCHES "${PER_CASE}")
      add_one("${suite}" "${suite}.*" 0)
    endif()
  elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "")
    set(case "${CMAKE_MATCH_1}")  # the next MATCHES overwrites CMAKE_MATCH_1
    if(NOT PER_CASE STREQUAL "" AND suite MATCHES "${PER_CASE}")
      add_one("${suite}.${case}" "${suite}.${case}" 10)
    endif()
  endif()
endforeach()
file(WRITE "${OUT}" "${script}")
