#!/usr/bin/env bash
# Builds in release mode and runs every benchmark on loopback against the relay stand-in, the peers
# (stunnel, websockify) and the bare-TLS limit; prints one Markdown table of medians.
#
#   scripts/bench.sh [--runs 5] [--mib 512] [--ws-mib 256] [--only tunnel,latency,bridge,startup,memory,size,micro]
#
# Build folders: build/bench (Linux) and build/bench-win (the Windows executable, for its size).
# The bench build's relay endpoints are localhost:48003 and 127.0.0.1:48443, clear of the tests';
# HV_BENCH_PORTS=primary,fallback picks others (for two benchmark runs side by side).
set -euo pipefail
cd "$(dirname "$0")/.."
IFS=, read -r primary_port fallback_port <<<"${HV_BENCH_PORTS:-48003,48443}"
export HV_BENCH_PORTS="$primary_port,$fallback_port"

bash scripts/install-deps.sh >&2

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHV_BUILD_TESTS=OFF -DHV_BUILD_BENCH=ON \
  -DHV_RELAY_PRIMARY=localhost:$primary_port -DHV_RELAY_FALLBACK=127.0.0.1:$fallback_port >&2
ninja -C build/bench hv-handler hv-relay-standin hv-bench-peer hv-bench-opener hv-bench-micro >&2

if [ "${HV_BENCH_SKIP_WINDOWS:-0}" != 1 ]; then
  cmake -S . -B build/bench-win -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DHV_BUILD_TESTS=OFF >&2
  ninja -C build/bench-win hv-handler >&2
fi

exec python3 bench/run.py --build build/bench --win-exe build/bench-win/hv-handler.exe "$@"
