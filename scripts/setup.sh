#!/usr/bin/env bash
# Installs every Debian package korvath needs to build, test and run.
# Safe to run again: packages already installed are skipped.
set -euo pipefail

packages=(
  # build tools
  build-essential cmake ninja-build pkg-config git ca-certificates
  # a fast linker: dozens of test programs link the whole core
  mold
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  # window, input, audio; GUI; GL loader
  libsdl2-dev libimgui-dev libepoxy-dev
  # network, data formats, images, text
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libprotozero-dev libtinygltf-dev
  libspng-dev libturbojpeg0-dev libjpeg-dev libstb-dev libfmt-dev libicu-dev
  zlib1g-dev libdeflate-dev libglm-dev libhighwayhash-dev
  # the allocator (tcmalloc)
  libgoogle-perftools-dev
  # native file dialogs (the editor falls back to its own prompt without them)
  zenity
  # fonts: compiled into the program; read at start for Thai and for CJK names
  fonts-dejavu-core fonts-tlwg-loma-ttf fonts-droid-fallback
  # headless GUI tests: X server and software GL
  xvfb xauth libgl1-mesa-dri libglx-mesa0
  # outside readers used by tests (zip, images), test tools from npm
  unzip python3 python3-pil imagemagick
  # the zip benchmark's outside comparisons
  zip pigz
  # fuzzing (clang's libFuzzer runtime)
  clang libclang-rt-14-dev
)

# Node.js may come from elsewhere (its own npm bundled); only add Debian's when absent.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these Debian packages are missing: ${missing[*]}" >&2
    echo "setup: installing them needs root: run $0 as root (e.g. with sudo), then this command again" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
