# Sourced by the scripts that run Windows programs under Wine: a throw-away prefix in "$run/prefix"
# (set $run first), and, when the script exits, an end to the processes in $pids and to everything
# the prefix runs.
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEPREFIX=$run/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  "$wineserver" -k 2>/dev/null || true  # this prefix's server and the Windows processes it runs
}
trap cleanup EXIT
