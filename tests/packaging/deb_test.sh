#!/usr/bin/env bash
# The Debian package for real: its contents and fields, its desktop entry, and then installed on
# this machine with apt-get, registered as the handler of hv:// links, run, and purged again.
# Needs root (or sudo): CI runs it as root on a throwaway machine.
#   tests/packaging/deb_test.sh path/to/hv-handler_<version>_amd64.deb
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

deb=$(readlink -f "$1")
work=$(mktemp -d)
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
apt_get() { $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -qq "$@"; }

installed() { dpkg-query -W -f='${Status}' hv-handler 2>/dev/null | grep -q 'install ok installed'; }
cleanup() {
  installed && apt_get purge hv-handler >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The desktop as a user without a session sees it: no display, no desktop environment, no user
# settings of this machine's own user.
mkdir -p "$work/home"
as_user() { env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/home" LANG=C.UTF-8 "$@"; }

step "the package file"
version=$(dpkg-deb -f "$deb" Version)
expect_eq "file name" "$(basename "$deb")" "hv-handler_${version}_amd64.deb"
expect_eq "package name" "$(dpkg-deb -f "$deb" Package)" hv-handler
expect_eq "architecture" "$(dpkg-deb -f "$deb" Architecture)" amd64
depends=$(dpkg-deb -f "$deb" Depends)
echo "      Depends: $depends"
# libstdc++ is linked into the program, so only the C library and OpenSSL are needed.
for lib in libc6 libssl3; do
  check "depends on $lib" grep -qE "(^|, )${lib//+/\\+}( |,|$)" <<<"$depends"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "      Recommends: $recommends"
for tool in xdg-utils zenity desktop-file-utils libproxy1v5; do
  check "recommends $tool" grep -qE "(^|[,|] )$tool( |,|$)" <<<"$recommends"
done
# Exactly the program and its desktop entry; folders aside.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $NF}')
expect_eq "contents" "$files" "-rwxr-xr-x ./usr/bin/hv-handler
-rw-r--r-- ./usr/share/applications/hv-handler.desktop"
dpkg-deb -x "$deb" "$work/root"
check "the program is stripped" bash -c "! readelf -S '$work/root/usr/bin/hv-handler' | grep -qE '\\.(symtab|debug_info)'"

step "the desktop entry"
entry=$work/root/usr/share/applications/hv-handler.desktop
check "desktop-file-validate accepts it" desktop-file-validate "$entry"
key() { sed -n "s/^$1=//p" "$entry"; }
expect_eq "Exec passes the link as one argument" "$(key Exec)" "hv-handler %u"
expect_eq "MimeType" "$(key MimeType)" "x-scheme-handler/hv;"
expect_eq "NoDisplay" "$(key NoDisplay)" true
expect_eq "Terminal" "$(key Terminal)" false

step "install"
installed && apt_get purge hv-handler >/dev/null
start=$SECONDS
apt_get install --no-install-recommends "$deb" >"$work/install.log" 2>&1 || cat "$work/install.log"
echo "      installed in $((SECONDS - start)) s"
check "dpkg knows it as installed" installed
check "/usr/bin/hv-handler is there" test -x /usr/bin/hv-handler
check "mimeinfo.cache names it for x-scheme-handler/hv" \
  grep -qE '^x-scheme-handler/hv=(.*;)?hv-handler\.desktop;' /usr/share/applications/mimeinfo.cache
expect_eq "xdg-mime query default x-scheme-handler/hv" \
  "$(as_user xdg-mime query default x-scheme-handler/hv)" hv-handler.desktop

step "the installed program"
status=0
as_user hv-handler >"$work/out" 2>"$work/err" || status=$?
expect_eq "no argument: the Invalid Invocation line" "$(cat "$work/err")" \
  'error: Invalid Invocation: Usage: hv-handler "hv://<access-token>"'
expect_eq "no argument: status 0" "$status" 0

# xdg-open on a desktop with no desktop environment of its own takes the handler from the mime
# default. The dialog tool here records the box instead of showing it. The link holds a blank and
# shell syntax: it must reach the program whole, as one argument, and run nothing.
mkdir -p "$work/bin"
for tool in zenity kdialog; do
  printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"%s/%s-args"\n' "$work" "$tool" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
marker=$work/shell-ran
link="hv://a b;\$(touch $marker)"
status=0
as_user PATH="$work/bin:/usr/local/bin:/usr/bin:/bin" DISPLAY=:97 timeout 60 xdg-open "$link" \
  >"$work/out" 2>"$work/err" || status=$?
expect_eq "xdg-open hands the link to hv-handler whole: its box" "$(cat "$work/zenity-args" 2>/dev/null)" \
  '--error
--no-markup
--text=parse "hv://***": invalid character " " in host name
--title=Invalid URL'
expect_eq "xdg-open: status 0" "$status" 0
check "no shell ran the link's text" test ! -e "$marker"

step "purge"
apt_get purge hv-handler >"$work/purge.log" 2>&1 || cat "$work/purge.log"
check "dpkg no longer knows it" bash -c "! dpkg-query -W hv-handler >/dev/null 2>&1"
check "/usr/bin/hv-handler is gone" test ! -e /usr/bin/hv-handler
check "the desktop entry is gone" test ! -e /usr/share/applications/hv-handler.desktop
check "mimeinfo.cache no longer names it" \
  bash -c "! grep -q 'hv-handler\.desktop' /usr/share/applications/mimeinfo.cache"
expect_eq "xdg-mime has no default for x-scheme-handler/hv" \
  "$(as_user xdg-mime query default x-scheme-handler/hv)" ""

finish deb
