#!/usr/bin/env bash
# Sets up, builds and runs every test: once optimised, once under AddressSanitizer and
# UndefinedBehaviorSanitizer. Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh
# The test tools from npm download while the builds compile; the tests wait for them.
(tests/geo/install_mvt_fixtures.sh build/npm; tests/install_gltf_validator.sh build/npm-gltf) &
npm_tools=$!

# KORVATH_JOBS caps the parallel compile and test jobs on a shared machine.
jobs=${KORVATH_JOBS:-$(nproc 2>/dev/null || echo 2)}
werror=OFF
[ -n "${CI:-}" ] && werror=ON

configure_and_build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DKORVATH_WERROR=$werror -DKORVATH_UNITY=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# The optimised build carries no debug information: it halves its compile time.
configure_and_build build/release -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG"
# The sanitizer build. clang compiles it in a third of g++'s time (g++'s instrumented -O0 code
# is slow to make), and a second compiler's warnings and sanitizers check the code from
# another side. Line tables are all a sanitizer report needs: full debug information costs a
# fifth of the compile time. Its test programs link the program's libraries as shared ones:
# whole, each was a hundred megabytes to link and write. The generators under tools/ make the
# same files in either build: it runs the optimised build's instead of compiling its own.
# A build folder made by the other compiler is made again: CMake keeps a folder's compiler.
if [ -f build/asan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' build/asan/CMakeCache.txt; then
  rm -rf build/asan
fi
configure_and_build build/asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DKORVATH_SANITIZE=ON -DKORVATH_SHARED=ON -DKORVATH_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 "-DKORVATH_HOST_TOOLS=$root/build/release/tools"

# GUI and GL tests need a display: give them a virtual one with Mesa's software GL.
# Audio goes to SDL's dummy driver.
export SDL_AUDIODRIVER=dummy
export LIBGL_ALWAYS_SOFTWARE=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
run=()
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  run=(xvfb-run -a -s "-screen 0 1920x1080x24")
fi

wait "$npm_tools"
status=0
for dir in build/release build/asan; do
  echo "== tests in $dir"
  # A test that hangs fails after 15 minutes instead of holding the run forever; the slowest
  # takes a few minutes at most on two cores.
  "${run[@]}" ctest --test-dir "$dir" -j "$jobs" --timeout 900 --output-on-failure || status=1
done
exit $status
