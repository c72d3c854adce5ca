# High warnings for our own targets only; third-party code is compiled without them.
function(korvath_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wpedantic -Wimplicit-fallthrough -Wmissing-declarations
    -Wnull-dereference)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wduplicated-cond -Wlogical-op)
  endif()
  if(KORVATH_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
