#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on a Debian 12 machine.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  libboost-dev nlohmann-json3-dev libssl-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  # Windows cross build and its test runner
  mingw-w64 g++-mingw-w64-x86-64-posix wine64
  # tests: real peers and tools
  openssl openssh-server openssh-client curl python3 xvfb x11-utils imagemagick
  tigervnc-standalone-server chromium ccache
  # tests: a web server, an RDP server and client, and running a client as another user
  nginx freerdp2-x11 freerdp2-shadow-x11 util-linux
  # tests: the desktop's own RDP client, and a user's keys and clicks in its windows
  remmina remmina-plugin-rdp xdotool
  # tests: a terminal and the clipboard on the VNC server's screen, where the page's keys and
  # clipboard text arrive
  xterm xclip
  # tests: a proxy between the program and the relay; the desktop's proxy setting, read through
  # libproxy when it is there (loaded at run time, not linked), with its PAC runner, so that PAC
  # scripts that loop and PAC servers that never answer can be played
  squid libproxy1v5 libproxy1-plugin-webkit
  # tests: the relay route across a veth pair between network namespaces, black-holed and
  # translated to the build's loopback relay ports (iproute2 for the namespaces)
  iptables iproute2
  # benchmarks: the peers the tunnel and the bridge are measured against
  stunnel4 websockify
  # packaging: the Debian package, the Windows installer, and what registers and checks them
  dpkg-dev nsis desktop-file-utils xdg-utils
  # signing: Authenticode signatures on the Windows program, its installer and uninstaller, and
  # the software token its tests sign from as from a hardware key (PKCS#11 through the engine)
  osslsigncode softhsm2 libengine-pkcs11-openssl
  # fuzzing: clang 16 is the first whose concepts let libstdc++ 12's <expected> through
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev llvm-14
)

# The machine image brings Node.js and npm of its own; Debian's npm conflicts with them.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
