#!/usr/bin/env bash
# Builds in release mode and runs every benchmark on loopback against the relay stand-in, the peers
# (stunnel, websockify) and the bare-TLS limit; prints one Markdown table of medians.
#
#   scripts/bench.sh [--runs 5] [--mib 512] [--ws-mib 256] [--only tunnel,latency,bridge,startup,memory,size,micro,firstbyte]
#
# Build folders: build/bench (Linux) and build/bench-win (the Windows executable, for its size),
# from the presets of those names. The bench preset's relay endpoints are clear of the tests';
# HV_BENCH_PORTS=primary,fallback picks others (for two benchmark runs side by side).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >&2

ports=()
if [ -n "${HV_BENCH_PORTS:-}" ]; then
  IFS=, read -r primary_port fallback_port <<<"$HV_BENCH_PORTS"
  ports=(-DHV_RELAY_PRIMARY=localhost:$primary_port -DHV_RELAY_FALLBACK=127.0.0.1:$fallback_port)
fi
cmake --preset bench "${ports[@]}" >&2
cmake --build --preset bench >&2
# The stand-in listens where the program dials.
. scripts/build-setting.sh
primary=$(build_setting build/bench HV_RELAY_PRIMARY)
fallback=$(build_setting build/bench HV_RELAY_FALLBACK)
export HV_BENCH_PORTS="${primary##*:},${fallback##*:}"

if [ "${HV_BENCH_SKIP_WINDOWS:-0}" != 1 ]; then
  cmake --preset bench-win >&2
  cmake --build --preset bench-win >&2
fi

exec python3 bench/run.py --build build/bench --win-exe build/bench-win/hv-handler.exe "$@"
