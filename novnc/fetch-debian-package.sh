#!/usr/bin/env bash
# Downloads one Debian package of a given release into a folder, through a package list of its own,
# and checks it against a pinned SHA-256:
#
#   fetch-debian-package.sh SUITE PACKAGE=VERSION SHA256 FOLDER
#
# The archive's address is the one the machine's own Debian sources use for its release (in
# /etc/apt/sources.list and /etc/apt/sources.list.d); the machine's package sources and lists are
# left as they are: the list for SUITE lives under FOLDER/apt. A package that is there already with
# the pinned checksum is kept, so a build folder downloads it once.
set -euo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 SUITE PACKAGE=VERSION SHA256 FOLDER" >&2
  exit 2
fi
suite=$1 wanted=$2 sha256=$3 folder=$4
name=${wanted%%=*}

checksum_of() { sha256sum "$1" | cut -d' ' -f1; }

mkdir -p "$folder"
for deb in "$folder/${name}"_*.deb; do
  [ -e "$deb" ] || continue
  if [ "$(checksum_of "$deb")" = "$sha256" ]; then exit 0; fi
  rm -f "$deb"
done

# The machine's release, and the address and key its sources give for that release's main archive
# (not the security archive, which has no SUITE of its own).
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
sources=()
[ -f /etc/apt/sources.list ] && sources+=(/etc/apt/sources.list)
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && sources+=("$f")
done
# One-line files: deb [options] URI SUITE COMPONENTS...; deb822 files: stanzas of "Field: value"
# lines, separated by blank lines.
find_archive() {
  case $1 in
    *.list) awk -v codename="$codename" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == codename) {
          key = ""
          if (match($0, /signed-by=[^] ]+/)) key = substr($0, RSTART + 10, RLENGTH - 10)
          print $i, key
          exit
        }
      }' "$1" ;;
    *.sources) awk -v codename="$codename" '
      function stanza_end() {
        if (types ~ /[ \t]deb([ \t]|$)/ && suites ~ (" " codename " ") && uri != "") { print uri, key; found = 1; exit }
        types = ""; uri = ""; suites = ""; key = ""
      }
      /^[ \t]*$/ { stanza_end(); next }
      $1 == "Types:" { types = $0 }
      $1 == "URIs:" { uri = $2 }
      $1 == "Suites:" { suites = " " substr($0, 8) " " }
      $1 == "Signed-By:" { key = $2 }
      END { if (!found) stanza_end() }' "$1" ;;
  esac
}
archive=
for f in "${sources[@]}"; do
  archive=$(find_archive "$f")
  [ -n "$archive" ] && break
done
read -r uri key <<<"$archive" || true
if [ -z "${uri:-}" ]; then
  echo "no Debian archive for ${codename:-this release} found in the machine's package sources" >&2
  exit 1
fi
[ -n "${key:-}" ] || key=/usr/share/keyrings/debian-archive-keyring.gpg

apt_dir=$folder/apt
rm -rf "$apt_dir"
mkdir -p "$apt_dir/etc/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' "$uri" "$suite" "$key" \
  >"$apt_dir/etc/sources.list.d/$suite.sources"
apt=(-o Dir::Etc::sourcelist=/dev/null -o "Dir::Etc::sourceparts=$apt_dir/etc/sources.list.d"
  -o "Dir::State::lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Dir::State::status=/dev/null
  -o Debug::NoLocking=1 -o APT::Sandbox::User=root -qq)
apt-get "${apt[@]}" update
(cd "$folder" && apt-get "${apt[@]}" download "$wanted")

deb=$(ls "$folder/${name}"_*.deb)
got=$(checksum_of "$deb")
if [ "$got" != "$sha256" ]; then
  rm -f "$deb"
  echo "$wanted from $suite has SHA-256 $got, not the pinned $sha256" >&2
  exit 1
fi
rm -rf "$apt_dir"
