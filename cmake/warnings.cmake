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

# korvath_unity(<target>): its sources compiled in batches under KORVATH_UNITY. A source's
# class that holds a type of that source's own is then no longer in its compile's main file,
# and g++ warns of it as of a header's class leaking a private type: it does not apply here.
function(korvath_unity target)
  if(KORVATH_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()
