#!/usr/bin/env bash
# The Windows installer for real, under Wine in a throwaway prefix: a silent per-user install, the
# hv:// scheme and the Apps & features entry in HKEY_CURRENT_USER, a link opened through `start`
# reaching the installed program, and a silent uninstall through the entry's own command.
# With the CA that signed the build, the installed program and uninstaller must verify against it,
# with osslsigncode and with Wine's WinVerifyTrust (verify_trust.exe, built from verify_trust.c).
#   tests/packaging/nsis_test.sh path/to/hv-handler-<version>-setup.exe path/to/hv-handler.exe RUN_DIR \
#     [CA.pem verify_trust.exe]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

installer=$(readlink -f "$1")
built_exe=$(readlink -f "$2")
run=$3
ca=${4:+$(readlink -f "$4")}
verify_trust=${5:+$(readlink -f "$5")}

rm -rf "$run"
mkdir -p "$run"
run=$(readlink -f "$run")
. "$here/../../scripts/wine-prefix.sh"

scheme='HKCU\Software\Classes\hv'
entry='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\hv-handler'

# reg_value KEY [NAME]: the data of a value (the key's default value without NAME); fails when
# the key or the value is missing. Wine's output goes to a file, never through a pipe.
reg_value() {
  local args=(/ve)
  [ $# -ge 2 ] && args=(/v "$2")
  "$wine" reg query "$1" "${args[@]}" >"$run/reg.out" 2>&1 || return 1
  tr -d '\r' <"$run/reg.out" | sed -n 's/^    .*    REG_[A-Z_]*\(    \(.*\)\)\{0,1\}$/\2/p' | head -n 1
}

step "silent install"
start=$SECONDS
status=0
"$wine" "$installer" /S >"$run/install.out" 2>&1 || status=$?
echo "      prefix made and installed in $((SECONDS - start)) s"
expect_eq "installer status" "$status" 0
user_dir=$(echo "$WINEPREFIX"/drive_c/users/*/AppData/Local | awk '{print $1}')
folder=$user_dir/Programs/hv-handler
check "hv-handler.exe in the user's programs folder, as built" cmp -s "$built_exe" "$folder/hv-handler.exe"
check "uninstall.exe beside it" test -f "$folder/uninstall.exe"
# The same folder as Windows names it: C:\users\<name>\AppData\Local\Programs\hv-handler.
win_folder="C:\\users\\$(basename "$(dirname "$(dirname "$user_dir")")")\\AppData\\Local\\Programs\\hv-handler"
echo "      installed in $win_folder"
if [ -n "$ca" ]; then
  # The uninstaller is written by the installer at install time: its signature is the one it was
  # given before the installer packed it.
  verifies() { osslsigncode verify -CAfile "$ca" -in "$folder/$1" >"$run/$1.verify" 2>&1; }
  for file in hv-handler.exe uninstall.exe; do
    check "installed $file verifies against the signing CA" verifies "$file"
  done
fi
if [ -n "$verify_trust" ]; then
  # Windows's own check in the prefix that trusts the CA. Wine's WinVerifyTrust (Wine 8) checks
  # that a signature is there and that the file's digest matches it, but takes a chain to any
  # root: the chain is osslsigncode's part above.
  cp "$folder/hv-handler.exe" "$run/changed.exe"
  printf '\x90' | dd of="$run/changed.exe" bs=1 seek=4096 conv=notrunc status=none
  "$wine" "$verify_trust" --trust "Z:${ca//\//\\}" >"$run/trust.out" 2>&1
  "$wine" "$verify_trust" "$win_folder\\hv-handler.exe" "$win_folder\\uninstall.exe" "Z:${installer//\//\\}" \
    "Z:${run//\//\\}\\changed.exe" "Z:${verify_trust//\//\\}" >"$run/verify-trust.out" 2>&1 || true
  trust_result() { tr -d '\r' <"$run/verify-trust.out" | sed -n "$1p" | awk '{print $NF}'; }
  expect_eq "WinVerifyTrust: installed hv-handler.exe trusted" "$(trust_result 1)" 0x00000000
  expect_eq "WinVerifyTrust: installed uninstall.exe trusted" "$(trust_result 2)" 0x00000000
  expect_eq "WinVerifyTrust: the installer trusted" "$(trust_result 3)" 0x00000000
  expect_eq "WinVerifyTrust: a changed hv-handler.exe: TRUST_E_BAD_DIGEST" "$(trust_result 4)" 0x80096010
  expect_eq "WinVerifyTrust: an unsigned program: TRUST_E_NOSIGNATURE" "$(trust_result 5)" 0x800b0100
fi

step "the hv:// scheme for this user"
expect_eq "default value" "$(reg_value "$scheme")" "URL:hv-handler link"
url_protocol=$(reg_value "$scheme" "URL Protocol") || url_protocol="(missing)"
expect_eq "URL Protocol: present and empty" "$url_protocol" ""
expect_eq "DefaultIcon" "$(reg_value "$scheme\\DefaultIcon")" "\"$win_folder\\hv-handler.exe\",0"
expect_eq "open command: the link as one quoted argument" \
  "$(reg_value "$scheme\\shell\\open\\command")" "\"$win_folder\\hv-handler.exe\" \"%1\""
check "nothing written for all users" bash -c "! '$wine' reg query 'HKLM\\Software\\Classes\\hv' >'$run/hklm.out' 2>&1"

step "the Apps & features entry"
expect_eq "DisplayName" "$(reg_value "$entry" DisplayName)" hv-handler
check "DisplayVersion" test -n "$(reg_value "$entry" DisplayVersion)"
expect_eq "InstallLocation" "$(reg_value "$entry" InstallLocation)" "$win_folder"
expect_eq "UninstallString" "$(reg_value "$entry" UninstallString)" "\"$win_folder\\uninstall.exe\""
quiet_uninstall=$(reg_value "$entry" QuietUninstallString)
expect_eq "QuietUninstallString" "$quiet_uninstall" "\"$win_folder\\uninstall.exe\" /S"

step "a link opened through start reaches the installed program"
# A virtual display for the program's message box; no window manager, so a window's name is
# its caption. The program's box is the sign that it ran; Wine's process trace shows the exact
# command line it was started with.
# Wine's desktop belongs to its server, started headless above: let it end, so that the next one
# starts on the virtual display.
timeout 60 "$wineserver" -w 2>/dev/null || "$wineserver" -k 2>/dev/null || true
exec 3>"$run/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$run/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$run/display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -n 1 "$run/display")

# Windows looks schemes up in HKEY_CLASSES_ROOT, its merged view of the machine's and the user's
# classes; Wine's has no user part, so the user's key is mirrored into the machine's for this step.
classes='HKLM\Software\Classes\hv'
"$wine" reg add "$classes" /ve /d "$(reg_value "$scheme")" /f >"$run/mirror.out" 2>&1
"$wine" reg add "$classes" /v "URL Protocol" /d "" /f >>"$run/mirror.out" 2>&1
"$wine" reg add "$classes\shell\open\command" /ve /d "$(reg_value "$scheme\shell\open\command")" /f \
  >>"$run/mirror.out" 2>&1

# A link the program rejects by itself: its box comes without any relay or name service.
link="hv://demo-token:x"
caption="Invalid URL"
start=$SECONDS
WINEDEBUG=-all,trace+process "$wine" cmd /c start "" "$link" >"$run/start.out" 2>"$run/start.err" &
pids+=($!)
window=
while [ $((SECONDS - start)) -lt 120 ]; do
  xwininfo -root -tree >"$run/windows.txt" 2>/dev/null || true
  window=$(grep -F "\"$caption\"" "$run/windows.txt" | awk '{print $1}' | head -n 1) || true
  [ -n "$window" ] && break
  sleep 0.2
done
check "the \"$caption\" box appeared" test -n "$window"
echo "      after $((SECONDS - start)) s"
started=$(tr -d '\r' <"$run/start.err" | grep -aF 'hv-handler.exe' | grep -aF "$link" | head -n 1 || true)
echo "      ${started:0:200}"
# The trace writes the command line as a C string: each backslash doubled, quotes escaped.
expected_cmdline=$(printf '%s' "\"$win_folder\\hv-handler.exe\" \"$link\"" | sed 's/\\/\\\\/g; s/"/\\"/g')
check "started as the registered command with the link as one argument" \
  grep -qF "cmdline L\"$expected_cmdline\"" <<<"$started"
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true
unset DISPLAY
"$wine" reg delete "$classes" /f >"$run/mirror.out" 2>&1

step "silent uninstall through the entry's own command"
start=$SECONDS
status=0
# "<program>" <arguments>, as Apps & features runs it.
uninstaller=$(sed -n 's/^"\([^"]*\)".*/\1/p' <<<"$quiet_uninstall")
read -ra uninstall_args <<<"$(sed -n 's/^"[^"]*" *//p' <<<"$quiet_uninstall")"
"$wine" "$uninstaller" "${uninstall_args[@]}" >"$run/uninstall.out" 2>&1 || status=$?
expect_eq "uninstaller status" "$status" 0
# The uninstaller runs from a copy of itself and returns at once; wait for that copy.
timeout 60 "$wineserver" -w 2>/dev/null || true
echo "      uninstalled in $((SECONDS - start)) s"
check "the program folder is gone" test ! -e "$folder"
check "the hv:// scheme is gone" bash -c "! '$wine' reg query '$scheme' >'$run/gone.out' 2>&1"
check "the Apps & features entry is gone" bash -c "! '$wine' reg query '$entry' >'$run/gone.out' 2>&1"

finish nsis
