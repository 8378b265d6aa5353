#!/usr/bin/env bash
# Installs what the tests need, builds everything, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

# The program under test dials the relay stand-in on loopback: the endpoints are build settings.
cmake -S . -B build/test -G Ninja \
  -DHV_RELAY_PRIMARY=localhost:45003 -DHV_RELAY_FALLBACK=127.0.0.1:45443
cmake --build build/test

# The portable core must keep compiling for Windows.
cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DHV_BUILD_TESTS=OFF
cmake --build build/windows --target hv_core

cd build/test
ctest --output-on-failure -j2 --timeout 600
