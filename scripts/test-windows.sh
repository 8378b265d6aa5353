#!/usr/bin/env bash
# Cross-builds the program and the Windows platform tests and runs them under Wine, in a throwaway
# prefix whose root store alone trusts the run's test CA (made by the relay stand-in):
#   1. the platform layer's tests, against loopback TLS peers (tests/platform/windows/tls_peer.py);
#   2. the log file of a program without standard error: the program started without standard
#      handles writes its lines there, a file past 1 MiB is moved aside, and two processes logging
#      at once across a rotation leave every line whole;
#   3. the program itself against the relay stand-in on a virtual display: a refused protocol's
#      message box (found by its caption, and photographed), and a TCP tunnel carrying data to the
#      stand-in's echo service through a client registered for telnet links in the prefix, with a
#      relay notification shown meanwhile; and a VNC link whose noVNC page a stand-in "browser"
#      registered for http links fetches from the program's loopback server.
# Everything listens on loopback. The screenshot lands in build/win-test/run/message-box.png.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/win-test
standin_build=$root/build/win-standin
run=$build/run

step() { printf '\n== %s\n' "$*"; }

step "cross build"
cmake --preset windows >/dev/null
cmake --build --preset windows
# The program under test dials the stand-in: its endpoints are build settings, on ports other than
# the native end-to-end tests' so both can run at once.
. "$root/scripts/build-setting.sh"
primary=$(build_setting "$build" HV_RELAY_PRIMARY)
fallback=$(build_setting "$build" HV_RELAY_FALLBACK)

step "relay stand-in (native)"
cmake --preset win-standin >/dev/null
cmake --build --preset win-standin
standin=$standin_build/tools/hv-relay-standin

rm -rf "$run"
mkdir -p "$run"
. "$root/scripts/wine-prefix.sh"

winpath() { printf 'Z:%s' "${1//\//\\}"; }

# wait_for SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds; fails once SECONDS have
# passed without.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}

# Whether something listens on loopback port $1.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The id of the X window named $1 (a box's caption); fails when there is none.
window_id() {
  local id
  id=$(xwininfo -root -tree 2>/dev/null | grep -F "\"$1\"" | awk '{print $1}' | head -1) || true
  [ -n "$id" ] && echo "$id"
}

# The id of the X window named $1, waiting up to $2 seconds; empty if none appears.
window_named() { wait_for "$2" window_id "$1" || true; }

test_exe=$build/tests/platform/windows/hv_windows_test.exe
handler_exe=$build/hv-handler.exe

step "certificates (made for this run only)"
# The stand-in's test PKI serves the platform tests' TLS peers as well: server-rsa has an RSA key,
# so one certificate serves the peer that offers only RSA key exchange too, and untrusted comes
# from a CA the prefix is never told to trust.
certs=$run/certs
# The stand-in signs with ECDSA; about one signature in 128 has a short r or s, which Wine 8's
# crypt32 wrongly rejects (Windows accepts it): make the certificates again until none has one.
short_ecdsa_signature() {
  local cert offset
  for cert; do
    offset=$(openssl asn1parse -in "$cert" | tail -1 | cut -d: -f1 | tr -d ' ')
    openssl asn1parse -in "$cert" -strparse "$offset" 2>/dev/null |
      grep -qE 'l= *([0-9]|[12][0-9]|3[01]) prim: INTEGER' && return 0
  done
  return 1
}
for _ in $(seq 10); do
  rm -rf "$certs"
  "$standin" --make-certs "$certs" >/dev/null
  short_ecdsa_signature "$certs"/{ca,server,server-rsa,untrusted-ca,untrusted}.pem || break
done

step "throwaway Wine prefix trusting the test CA"
start=$SECONDS
"$wine" "$test_exe" --trust-ca "$(winpath "$certs/ca.pem")" >"$run/trust.log" 2>&1
echo "prefix ready in $((SECONDS - start)) s"

step "platform tests under Wine"
python3 tests/platform/windows/tls_peer.py --cert "$certs/server-rsa.pem" --key "$certs/server-rsa.key" \
  --untrusted-cert "$certs/untrusted.pem" --untrusted-key "$certs/untrusted.key" \
  --ports-file "$run/peers.txt" >"$run/peers.log" 2>&1 &
pids+=($!)
wait_for 10 test -f "$run/peers.txt" || { echo "the TLS peers did not start"; cat "$run/peers.log"; exit 1; }
status=0
HV_TLS_PEERS=$(paste -sd, "$run/peers.txt") HV_HANDLER_EXE=$(winpath "$handler_exe") \
  timeout 300 "$wine" "$test_exe" >"$run/platform-tests.log" 2>&1 || status=$?
grep -E '^\[ *(OK|FAILED|SKIPPED|PASSED) *\]|Failure|Expected|Which is|Value of' "$run/platform-tests.log" || true
[ "$status" -eq 0 ] || { echo "platform tests failed (status $status): $run/platform-tests.log"; exit 1; }

step "the log file where standard error leads nowhere"
start=$SECONDS
logs=$(echo "$WINEPREFIX"/drive_c/users/*/AppData/Local | awk '{print $1}')/hv-handler
log_file=$logs/hv-handler.log
older=$logs/hv-handler.old.log
# fill FILE BYTES: whole lines of an earlier run, at least BYTES of them.
fill() { awk -v n="$2" 'BEGIN { for (i = 0; i * 64 < n; i++) printf "2026/01/01 00:00:00 earlier.cpp:1: earlier line %-15d\n", i }' >"$1"; }
mkdir -p "$logs"
fill "$log_file" $((1024 * 1024 + 1))  # past 1 MiB: the next line moves it aside
cp "$log_file" "$run/filled.log"
# The program as a link from Explorer starts it, without standard handles. No relay listens yet:
# it logs the failed dials, then waits in its box until ended.
"$wine" "$test_exe" --without-stderr "$(winpath "$log_file")" "TLS connect failed" \
  "$(winpath "$handler_exe")" hv://e2e-log-secret >"$run/no-stderr.out" 2>&1
grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} query\.cpp:[0-9]+: TLS connect failed' "$log_file" ||
  { echo "the program without standard error wrote no log line to $log_file"; cat "$log_file" "$run/no-stderr.out"; exit 1; }
echo "$(grep -c . "$log_file") lines in hv-handler.log, the first: $(head -1 "$log_file")"
cmp -s "$run/filled.log" "$older" || { echo "the full log file was not moved whole to hv-handler.old.log"; exit 1; }
echo "the file past 1 MiB moved whole to hv-handler.old.log"
! grep -q 'e2e-log-secret' "$log_file" "$older" || { echo "the link's token is in the log file"; exit 1; }

# Two processes logging at once across a rotation: every line whole, none lost.
rm -f "$log_file" "$older"
fill "$log_file" $((1024 * 1024 - 30 * 1024))
filled=$(wc -l <"$log_file")
per_writer=300
for writer in A B; do
  "$wine" "$test_exe" --log-lines "$per_writer" "writer-$writer" >"$run/log-$writer.out" 2>&1 &
  pids+=($!)
  log_writers+=($!)
done
wait "${log_writers[@]}"
[ -s "$older" ] || { echo "the writers' lines took the file past 1 MiB, yet it was not moved aside"; exit 1; }
cat "$older" "$log_file" >"$run/both.log"
whole='^[0-9/]{10} [0-9:]{8} main\.cpp:[0-9]+: writer-[AB] line [0-9]+ x+$'
for writer in A B; do
  got=$(grep -E "$whole" "$run/both.log" | grep -c " writer-$writer line ") || true
  distinct=$(grep -oE " writer-$writer line [0-9]+ " "$run/both.log" | sort -u | wc -l)
  [ "$got" -eq "$per_writer" ] && [ "$distinct" -eq "$per_writer" ] ||
    { echo "writer $writer: $got whole lines, $distinct distinct, of $per_writer"; exit 1; }
done
lines=$(wc -l <"$run/both.log")
[ "$lines" -eq $((filled + 2 * per_writer)) ] || { echo "$lines lines, expected $((filled + 2 * per_writer))"; exit 1; }
[ "$(stat -c %s "$log_file")" -le 1048576 ] && [ "$(stat -c %s "$older")" -le 1048576 ] ||
  { echo "a log file is past 1 MiB"; ls -l "$logs"; exit 1; }
echo "two writers: $((2 * per_writer)) lines, all whole, across a rotation, in $((SECONDS - start)) s"

step "the program against the relay stand-in"
"$standin" --certs "$certs" \
  --listen primary="$primary" --listen fallback="$fallback" \
  --token e2e-ftp=ftp --token e2e-telnet=telnet,target=echo --token e2e-vnc=vnc \
  --inject 'primary:ms=300:1:{"level":"Warning","title":"Relay notice","message":"Maintenance at noon"}' \
  >"$run/standin.log" 2>&1 &
pids+=($!)
wait_for 10 grep -qsw ready "$run/standin.log" || { echo "the stand-in did not start"; cat "$run/standin.log"; exit 1; }

# A virtual display for the message box. Wine's own desktop window frames the box with its caption
# (there is no window manager); the box stays an X window named by its caption.
exec 3>"$run/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$run/xvfb.log" 2>&1 &
pids+=($!)
wait_for 10 test -s "$run/display" || { echo "Xvfb did not start"; cat "$run/xvfb.log"; exit 1; }
export DISPLAY=:$(head -1 "$run/display")
# Wine's default desktop belongs to the server, which started without a display for the platform
# tests: let it end, so that the windows of the programs below reach this display.
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true

"$wine" explorer /desktop=hv,640x360 "$(winpath "$handler_exe")" hv://e2e-ftp >"$run/refusal.out" 2>"$run/refusal.err" &
box_pid=$!
pids+=($box_pid)
window=$(window_named "Protocol Not Supported" 30)
[ -n "$window" ] || { echo "no \"Protocol Not Supported\" box appeared"; xwininfo -root -tree; exit 1; }
echo "box shown: window $window \"Protocol Not Supported\""
sleep 1  # let it paint
import -window root -crop "$(xwininfo -id "$window" | awk '/Width:/{w=$2} /Height:/{h=$2} /Absolute upper-left X:/{x=$4} /Absolute upper-left Y:/{y=$4} END{printf "%dx%d+%d+%d", w, h, x, y}')" \
  "$run/message-box.png"
echo "screenshot: $run/message-box.png"
grep -qE 'query.*e2e-ftp' "$run/standin.log" ||
  { echo "the stand-in saw no protocol query"; cat "$run/standin.log"; exit 1; }
kill "$box_pid" 2>/dev/null || true

# The desktop's telnet client, as this prefix knows it: the test program connecting to the tunnel.
report=$run/tunnel-report.txt
"$wine" reg add 'HKCR\telnet' /v 'URL Protocol' /d '' /f >/dev/null 2>&1
"$wine" reg add 'HKCR\telnet\shell\open\command' /ve /f \
  /d "\"$(winpath "$test_exe")\" --tunnel-client \"%1\" \"$(winpath "$report")\"" >/dev/null 2>&1
start=$SECONDS
timeout 60 "$wine" "$handler_exe" hv://e2e-telnet >"$run/tunnel.out" 2>"$run/tunnel.err" &
tunnel_pid=$!
pids+=($tunnel_pid)
# The relay's notification shows while the client is connected, from the process holding the lock.
notice=$(window_named "Relay notice" 30)
[ -n "$notice" ] || { echo "the relay's notification showed no box"; exit 1; }
echo "notification shown: window $notice \"Relay notice\""
touch "$report.release"  # the client may hang up now
tunnel_status=0
wait "$tunnel_pid" || tunnel_status=$?
wait_for 10 test -f "$report" || true
cat "$report" 2>/dev/null || true
grep -qx 'echoed hello through the relay' "$report" 2>/dev/null ||
  { echo "no data came back through the tunnel"; cat "$run/standin.log" "$run/tunnel.err"; exit 1; }
[ "$tunnel_status" -eq 0 ] || { echo "hv-handler.exe ended with status $tunnel_status"; exit 1; }
echo "tunnel carried data; the program ended with status 0 after $((SECONDS - start)) s"

# The browser, as this prefix knows it: the test program fetching the noVNC client's first pages.
page_report=$run/vnc-report.txt
"$wine" reg add 'HKCR\http\shell\open\command' /ve /f \
  /d "\"$(winpath "$test_exe")\" --fetch-page \"%1\" \"$(winpath "$page_report")\"" >/dev/null 2>&1
"$wine" "$handler_exe" hv://e2e-vnc >"$run/vnc.out" 2>"$run/vnc.err" &
vnc_pid=$!
pids+=($vnc_pid)
wait_for 30 test -f "$page_report" || true
kill "$vnc_pid" 2>/dev/null || true
cat "$page_report" 2>/dev/null || true
grep -q '^/: HTTP/1.1 302 .*Location: /novnc/vnc.html?autoconnect=1&path=/websockify' "$page_report" 2>/dev/null &&
  grep -q '^/novnc/vnc.html: HTTP/1.1 200 .*text/html' "$page_report" &&
  grep -q '^/novnc/core/rfb.js: HTTP/1.1 200 .*javascript' "$page_report" ||
  { echo "the noVNC client was not served as expected"; cat "$run/vnc.err"; exit 1; }
echo "noVNC client served from the executable"

# The proxy of the user's Internet settings: squid on loopback, with a configuration of this run's
# own, between the program and the stand-in.
step "through the proxy of the user's Internet settings"
proxy_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$run/squid"
chmod 777 "$run/squid"  # squid started as root goes on as its own user
cat >"$run/squid/squid.conf" <<CONF
http_port 127.0.0.1:$proxy_port
pid_filename $run/squid/squid.pid
access_log stdio:$run/squid/access.log squid
cache_log $run/squid/cache.log
cache_store_log none
coredump_dir $run/squid
cache deny all
cache_mem 1 MB
netdb_filename none
pinger_enable off
shutdown_lifetime 0 seconds
acl SSL_ports port ${primary##*:} ${fallback##*:}
acl CONNECT method CONNECT
http_access deny CONNECT !SSL_ports
http_access allow localhost
http_access deny all
CONF
squid -N -f "$run/squid/squid.conf" 2>"$run/squid/squid.err" &
pids+=($!)
wait_for 10 port_open "$proxy_port" || { echo "squid did not start"; cat "$run/squid/squid.err"; exit 1; }
# Windows keeps the manual proxy as ProxyEnable and ProxyServer and in the Connections blob that
# WinHTTP reads (version, counter, flags 3 = direct and proxy, then the length-prefixed proxy,
# bypass list and PAC address); Wine reads the blob alone.
server=127.0.0.1:$proxy_port
settings='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
"$wine" reg add "$settings" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null 2>&1
"$wine" reg add "$settings" /v ProxyServer /d "$server" /f >/dev/null 2>&1
blob=460000000000000003000000$(printf '%02x000000' ${#server})$(printf %s "$server" | od -An -tx1 | tr -d ' \n')
blob+=$(printf '0%.0s' $(seq 80))
"$wine" reg add "$settings\Connections" /v DefaultConnectionSettings /t REG_BINARY /d "$blob" /f >/dev/null 2>&1
"$wine" "$handler_exe" hv://e2e-ftp >"$run/proxy.out" 2>"$run/proxy.err" &
proxy_pid=$!
pids+=($proxy_pid)
window=$(window_named "Protocol Not Supported" 30)
kill "$proxy_pid" 2>/dev/null || true
wait_for 10 grep -qs "TCP_TUNNEL/200 .* CONNECT $primary " "$run/squid/access.log" || true
cat "$run/squid/access.log" 2>/dev/null || true
[ -n "$window" ] && grep -q "TCP_TUNNEL/200 .* CONNECT $primary " "$run/squid/access.log" ||
  { echo "the query did not go through the proxy"; cat "$run/proxy.err" "$run/squid/cache.log"; exit 1; }
echo "the protocol query went through squid at $server"

step "done"
size=$(stat -c %s "$handler_exe")
x86_64-w64-mingw32-strip -o "$run/hv-handler-stripped.exe" "$handler_exe"
stripped=$(stat -c %s "$run/hv-handler-stripped.exe")
echo "hv-handler.exe: $size bytes with debug information, $stripped bytes stripped"
