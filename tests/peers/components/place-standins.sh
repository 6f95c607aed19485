#!/bin/sh
# Puts the stand-ins of the agent host, the kx agent and the setup tool into
# the helper's component store, as the updater would install the "kx" and
# "ombix-setup" components: each in a version folder with "current" naming
# it. Builds them first. The state folder is found as the helper finds it:
# "Ombix App" under $LOCALAPPDATA, else under AppData/Local of $USERPROFILE
# (else $HOME). See README.md.
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
version=${1:-1.0.0}
(
  cd "$root"
  cmake --preset default >/dev/null
  cmake --build --preset default --target kx_host_standin coding_kx_standin coding_setup_standin >/dev/null
)
build=$root/build/default

home=${USERPROFILE:-${HOME:-}}
if [ -n "${LOCALAPPDATA:-}" ]; then
  local_dir=$LOCALAPPDATA
elif [ -n "$home" ]; then
  local_dir=$home/AppData/Local
else
  echo "place-standins.sh: neither LOCALAPPDATA nor a home folder is set" >&2
  exit 1
fi
store="$local_dir/Ombix App/components"

# Into a folder of its own first, renamed into place: a helper that looks
# meanwhile finds the version whole or not at all.
place() { # name, then pairs of built file and its path in the version folder
  name=$1
  shift
  staging="$store/$name/.placing-$version"
  rm -rf "$staging"
  while [ $# -gt 0 ]; do
    mkdir -p "$(dirname "$staging/$2")"
    cp "$1" "$staging/$2"
    shift 2
  done
  rm -rf "$store/$name/$version"
  mv "$staging" "$store/$name/$version"
  printf '%s\n' "$version" > "$store/$name/current.new"
  mv "$store/$name/current.new" "$store/$name/current"
  echo "$name $version: $store/$name/$version"
}

settings=$(mktemp)
trap 'rm -f "$settings"' EXIT
echo '{}' > "$settings"
place kx "$build/standins/kx-host.exe" bin/kx-host.exe \
  "$build/tests/e2e/coding/standins/kx.exe" bin/kx.exe \
  "$settings" bin/kx-host.settings.json
place ombix-setup "$build/tests/e2e/coding/standins/ombix-setup.exe" ombix-setup.exe
