# KORDO_PCH: every target (all C++) precompiles the standard library, fmt and, for
# the tests, GoogleTest, which otherwise every source parses anew (half of a
# file's compile time). For builds made once from scratch (CI); an everyday
# build keeps ordinary includes, so that a missing one still shows there.
set(KORDO_PCH_HEADERS
  <algorithm> <array> <atomic> <cerrno> <charconv> <chrono> <cmath> <condition_variable>
  <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <deque> <expected> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <stop_token> <string>
  <string_view> <system_error> <thread> <unordered_map> <unordered_set> <utility> <variant>
  <vector> <fmt/format.h> <fmt/ranges.h>)

function(kordo_targets_of dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kordo_targets_of(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(kordo_precompile_headers)
  kordo_targets_of(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "[.]cpp$")
    list(LENGTH sources n)
    # A target of one or two sources would spend more on the header than it saves.
    if(n LESS 3)
      continue()
    endif()
    set(headers ${KORDO_PCH_HEADERS})
    get_target_property(libs ${t} LINK_LIBRARIES)
    if("kordo-test-main" IN_LIST libs)
      list(APPEND headers <gtest/gtest.h>)
    endif()
    target_precompile_headers(${t} PRIVATE ${headers})
  endforeach()
endfunction()
kordo_precompile_headers()
