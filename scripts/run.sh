#!/usr/bin/env bash
# Sets up, builds the editor (optimised) and starts it with the arguments given: project
# files to open and "--look x,z,distance,yaw,pitch" for the camera.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh

jobs=${KORVATH_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
cmake --build build/release -j "$jobs" --target korvath

# Relative project paths are read from where the command was started.
cd "$OLDPWD" 2>/dev/null || true
exec "$root/build/release/src/korvath" "$@"
