# Precompiled headers: every source of ours parsed the same standard headers, fmt and glm again,
# and every test GoogleTest on top: a second of each test's compile.
#
# One header is precompiled for the program's code and one for the tests, each by a target
# that owns it; the others reuse it. GCC uses a precompiled header only if the compile's
# options match those it was made with, and otherwise parses the headers as usual: CMake adds
# -Winvalid-pch to say so, which under KORVATH_WERROR stops the build.
option(KORVATH_PCH "Precompile the headers that every source includes" ON)

set(KORVATH_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <cstddef> <cstdint> <cstring> <filesystem>
  <functional> <limits> <memory> <mutex> <optional> <span> <string> <string_view>
  <unordered_map> <utility> <variant> <vector> <fmt/format.h> <glm/glm.hpp>
  <glm/gtc/quaternion.hpp>)

# ccache caches a compile that uses a precompiled header only when told to overlook the
# header's defines and time macros.
foreach(lang C CXX)
  if(KORVATH_PCH AND CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "ccache")
    set(CMAKE_${lang}_COMPILER_LAUNCHER
      env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_${lang}_COMPILER_LAUNCHER})
  endif()
endforeach()

# korvath_pch_owner(<owner> HEADERS <headers>... LIBS <libraries>...): a target of its own,
# compiled as the targets that link <libraries> are, precompiles <headers>. GCC takes a
# precompiled header only where every macro defined on the command line that made it is
# defined alike, so the owner carries just the definitions all its users share.
function(korvath_pch_owner owner)
  cmake_parse_arguments(ARG "" "" "HEADERS;LIBS" ${ARGN})
  if(NOT KORVATH_PCH)
    return()
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${owner}.cpp
    CONTENT "// Makes the precompiled header of ${owner}.\n")
  add_library(${owner} OBJECT ${CMAKE_CURRENT_BINARY_DIR}/${owner}.cpp)
  target_link_libraries(${owner} PRIVATE ${ARG_LIBS})
  korvath_warnings(${owner})
  target_precompile_headers(${owner} PRIVATE ${ARG_HEADERS})
endfunction()

# korvath_use_pch(<target> <owner>): <target> compiles with the header <owner> precompiled.
function(korvath_use_pch target owner)
  if(KORVATH_PCH)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endfunction()
