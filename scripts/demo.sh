#!/usr/bin/env bash
# The main job in one command: builds hv-handler for loopback relay endpoints, starts the relay
# stand-in there with demo tokens, and lets the program open one link after another. On a desktop
# the boxes appear as windows; without one (no DISPLAY) each box is a line "error: Caption: Text".
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake --preset demo
cmake --build --preset demo

# The stand-in listens where the program dials: the endpoints the preset built it for.
. scripts/build-setting.sh
primary=$(build_setting build/demo HV_RELAY_PRIMARY)
fallback=$(build_setting build/demo HV_RELAY_FALLBACK)
handler=build/demo/hv-handler
standin=build/demo/tools/hv-relay-standin
work=$(mktemp -d "${TMPDIR:-/tmp}/hv-demo.XXXXXX")
relay_pid=
cleanup() {
  if [ -n "$relay_pid" ]; then kill "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A certificate authority made for this run only; the program trusts it through OpenSSL's own
# SSL_CERT_FILE, and the stand-in's endpoints present certificates it signed.
"$standin" --make-certs "$work/certs"
export SSL_CERT_FILE="$work/certs/ca.pem"
# The relay stand-in runs on loopback: a proxy set in this shell (https_proxy, all_proxy) would be
# asked for it as for any host, so the stand-in's hosts are listed as direct.
export no_proxy="${primary%:*},${fallback%:*}${no_proxy:+,$no_proxy}"
export NO_PROXY="$no_proxy"

# ---- Real services behind the relay: a web page and an SSH login ----
# Two services on loopback ports for the demo-http and demo-ssh tokens: python3's http.server
# with a small page, and a throw-away sshd that lets this user in with a key made for this run.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
service_pids=()
stop_services() { for pid in "${service_pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap 'stop_services; cleanup' EXIT

mkdir -p "$work/site" "$work/ssh"
cat >"$work/site/index.html" <<'HTML'
<!doctype html>
<title>hv-handler demo</title>
<h1>This page came through the relay</h1>
HTML
http_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$work/site" "$http_port" >"$work/http.log" 2>&1 &
service_pids+=($!)

ssh-keygen -q -t ed25519 -N '' -C hv-demo -f "$work/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -C hv-demo -f "$work/ssh/user_key"
cp "$work/ssh/user_key.pub" "$work/ssh/authorized_keys"
ssh_port=$(free_port)
cat >"$work/ssh/sshd_config" <<CONF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $work/ssh/host_key
AuthorizedKeysFile $work/ssh/authorized_keys
PidFile none
UsePAM no
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
CONF
# sshd run by root insists on its privilege separation directory.
if [ "$(id -u)" -eq 0 ]; then mkdir -p /run/sshd; fi
/usr/sbin/sshd -D -e -f "$work/ssh/sshd_config" 2>"$work/sshd.log" &
service_pids+=($!)

for port in "$http_port" "$ssh_port"; do
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
done
service_tokens=(--token "demo-http=http,target=127.0.0.1:$http_port"
                --token "demo-ssh=ssh,target=127.0.0.1:$ssh_port")

# Status 3 means a port is taken (another run on this machine, say): wait for it for a minute.
start_relay() {
  "$standin" --demo --listen primary="$primary" --listen fallback="$fallback" --certs "$work/certs" \
    "${service_tokens[@]}" >"$work/relay.log" 2>&1 &
  relay_pid=$!
  for _ in $(seq 100); do
    grep -qx ready "$work/relay.log" && return 0
    if ! kill -0 "$relay_pid" 2>/dev/null; then
      local status=0
      wait "$relay_pid" || status=$?
      relay_pid=
      return "$status"
    fi
    sleep 0.1
  done
  return 1
}
for attempt in $(seq 30); do
  status=0
  start_relay || status=$?
  [ "$status" -eq 3 ] || break
  [ "$attempt" -eq 1 ] && echo "waiting for the relay ports $primary and $fallback to be free"
  sleep 2
done
if [ "$status" -ne 0 ]; then
  cat "$work/relay.log" >&2
  echo "the relay stand-in did not start" >&2
  exit 1
fi

# The desktop's client for telnet:// addresses, played by a script the program finds first on
# PATH as xdg-open: it sends a line through the tunnel and notes what comes back.
mkdir -p "$work/desktop"
cat >"$work/desktop/xdg-open" <<SCRIPT
#!/bin/bash
url="\$1"; rest="\${url#*://}"
{
  echo "client opened \$url"
  exec 3<>"/dev/tcp/\${rest%:*}/\${rest##*:}" || exit 1
  printf 'hello through the relay\n' >&3
  IFS= read -r reply <&3
  echo "client got back: \$reply"
  exec 3>&-
} >>"$work/client.log" 2>&1
SCRIPT
chmod +x "$work/desktop/xdg-open"

shown=0
relay_events() {
  tail -n +"$((shown + 1))" "$work/relay.log" | sed 's/^/    relay: /'
  shown=$(wc -l <"$work/relay.log")
}
relay_events >/dev/null

open_link() {
  echo
  echo "== $1: $2"
  PATH="$work/desktop:$PATH" "$handler" "$2" || true
  sleep 0.3
  relay_events
}

open_link "a link that is not an hv:// link" "https://example.invalid/"
open_link "a token granting FTP, which the tunnel refuses" "hv://demo-ftp"
open_link "a token granting a protocol the program does not know" "hv://demo-gopher"
open_link "a token granting telnet to the relay's echo service" "hv://demo-telnet"
if [ -f "$work/client.log" ]; then sed 's/^/    /' "$work/client.log"; fi

# ---- Real clients through the tunnel: a web page and an SSH login ----
# The desktop's handlers for http:// and ssh://: with a desktop the browser opens the page;
# without one, curl fetches it. OpenSSH logs in with this run's key and runs one command.
real_xdg_open=$(command -v xdg-open || true)
cat >"$work/desktop/xdg-open" <<SCRIPT
#!/bin/bash
url="\$1"
{
  echo "client opened \$url"
  case "\$url" in
    http://*)
      if [ -n "\${DISPLAY:-}\${WAYLAND_DISPLAY:-}" ] && [ -n "$real_xdg_open" ]; then exec "$real_xdg_open" "\$url"; fi
      curl --silent --show-error --max-time 20 "\$url/" ;;
    ssh://*)
      ssh -F /dev/null -i "$work/ssh/user_key" -o BatchMode=yes -o IdentitiesOnly=yes \
          -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
          "\$url" 'echo "logged in as \$(id -un) on \$(hostname), through the relay"' ;;
  esac
} >>"$work/services-client.log" 2>&1
SCRIPT

# A web link stays open for a quarter of an hour, for the page's later requests: the demo lets it
# serve the page, then ends it.
open_web_link() {
  echo
  echo "== $1: $2"
  PATH="$work/desktop:$PATH" "$handler" "$2" &
  local pid=$! lines
  for _ in $(seq 1 100); do
    lines=$(grep -c '' "$work/services-client.log" 2>/dev/null || true)
    [ "${lines:-0}" -ge 2 ] && break
    sleep 0.2
  done
  sleep 0.5
  echo "    (a web link stays open for the page's later requests; the demo ends it now)"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  relay_events
}

open_web_link "a token granting HTTP to a page served on loopback" "hv://demo-http"
open_link "a token granting SSH to a throw-away sshd on loopback" "hv://demo-ssh"
if [ -f "$work/services-client.log" ]; then sed 's/^/    /' "$work/services-client.log"; fi
