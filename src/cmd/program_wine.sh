#!/usr/bin/env bash
# program_wine.sh BINDIR ROOT: the two program files of the Windows build
# (BINDIR holds ombix-app.exe and ombix-app-cli.exe) under Wine as a user
# starts them, in a prefix of their own under ROOT whose known folders are
# the prefix's:
#   - ombix-app.exe is a windowed program (no console window), its twin a
#     console program;
#   - "ombix-app.exe run" writes its bridge file into "Ombix App" under the
#     user's LOCALAPPDATA;
#   - "ombix-app-cli.exe status" asks it and prints the account line and
#     the connected apps;
#   - a second start finds the single-copy mutex taken, asks the running
#     copy to show itself and ends with 0, or 3 with OMBIX_APP_LOCK_EXIT=3,
#     from either program file;
#   - an unknown command is named in the error as it was typed;
#   - once the first copy is killed the system drops its mutex, and the next
#     start runs as the helper.
# Says what failed and exits 1, or exits 0.
set -u
bindir=$(readlink -m "$1")
root=$(readlink -m "$2")
mkdir -p "$root/home"
export WINEPREFIX="$root/prefix" HOME="$root/home" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY LOCALAPPDATA APPDATA USERPROFILE
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)

# Nothing beyond loopback: the relay is a port where nothing listens; no
# agent host, updates, add-ins, libraries or login item.
export OMBIX_APP_RELAY="ws://127.0.0.1:9/cad-relay/ws"
for name in KX AUTOUPDATE ADDONS MODELS MATERIALS AUTOSTART AUTOCAD; do
  export "OMBIX_APP_$name=off"
done
for name in LOCK_EXIT UPDATE_TRIAL HANDED_OFF RENAMED_FROM ORIGIN; do
  unset "OMBIX_APP_$name" "OMBIX_ARVEL_$name" "OMBIX_CAD_$name"
done

failed=0
fail() {
  echo "program_wine: $*" >&2
  failed=1
}

first=
out=$(mktemp -d)
cleanup() {
  [ -n "$first" ] && kill -9 "$first" 2>/dev/null
  "$wineserver" -k >/dev/null 2>&1
  rm -rf "$out"
}
trap cleanup EXIT

(
  flock 9
  if [ ! -f "$WINEPREFIX/.ombix-ready" ]; then
    "$wine" wineboot --init >/dev/null 2>&1
    "$wineserver" -w
    touch "$WINEPREFIX/.ombix-ready"
  fi
) 9>"$root/.prefix-lock"
# What an earlier run left behind goes: its processes and its state folder.
"$wineserver" -k >/dev/null 2>&1
"$wineserver" -w >/dev/null 2>&1

# The user's LOCALAPPDATA as the prefix names it, and where that is here.
local_win=$("$wine" cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')
local_unix=$(winepath -u "$local_win" 2>/dev/null)
case $local_win in
  *AppData\\Local) ;;
  *) echo "program_wine: the prefix names no LOCALAPPDATA ($local_win)" >&2; exit 1 ;;
esac
state="$local_unix/Ombix App"
rm -rf "$state"

# start NAME FILE ARGS...: a copy in the background, its pid in $started;
# its standard output and error in $out/NAME.out and .err.
start() {
  local name=$1 file=$2
  shift 2
  "$wine" "$bindir/$file" "$@" </dev/null >"$out/$name.out" 2>"$out/$name.err" &
  started=$!
  # Killed on purpose later: the shell need not report it.
  disown "$started"
}

# waitBridge PID: until the bridge file is there, at most 60 s.
waitBridge() {
  for _ in $(seq 600); do
    [ -s "$state/bridge.json" ] && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# run NAME FILE ARGS...: a copy to its end (at most 60 s); its exit status
# in $status, its output in $out/NAME.out and .err with carriage returns
# dropped.
run() {
  local name=$1 file=$2
  shift 2
  timeout 60 "$wine" "$bindir/$file" "$@" </dev/null >"$out/$name.out" 2>"$out/$name.err"
  status=$?
  sed -i 's/\r$//' "$out/$name.out" "$out/$name.err"
}

expect() {  # expect WHAT WANT GOT
  [ "$2" = "$3" ] || fail "$1: wanted $(printf %q "$2"), got $(printf %q "$3")"
}

# The windowed program opens no console window; its twin is the console's.
objdump=$(command -v x86_64-w64-mingw32-objdump || echo objdump)
subsystem() { "$objdump" -p "$bindir/$1" | sed -n 's/^Subsystem[[:space:]]*[0-9a-f]*[[:space:]]*//p'; }
expect "ombix-app.exe's subsystem" "(Windows GUI)" "$(subsystem ombix-app.exe)"
expect "ombix-app-cli.exe's subsystem" "(Windows CUI)" "$(subsystem ombix-app-cli.exe)"

# The command line reaches the program as the user typed it, whatever the
# code page: the word comes back in the error as UTF-8.
run unknown ombix-app-cli.exe "Stätus-статус"
expect "an unknown command's exit" 1 "$status"
expect "an unknown command's words" 'ombix-app: unknown command "Stätus-статус"' "$(cat "$out/unknown.err")"

start first ombix-app.exe run
first=$started
if ! waitBridge "$first"; then
  echo "program_wine: no bridge file in $state; the helper said: $(cat "$out/first.err")" >&2
  exit 1
fi

run status ombix-app-cli.exe status
expect "status's exit" 0 "$status"
expect "status's output" "Not signed in on this computer.
connected apps: " "$(cat "$out/status.out")"

shown="ombix-app: Ombix is already running; it shows itself now"
for file in ombix-app.exe ombix-app-cli.exe; do
  run second "$file" run
  expect "a second $file's exit" 0 "$status"
  expect "a second $file's words" "$shown" "$(cat "$out/second.err")"
  OMBIX_APP_LOCK_EXIT=3 run third "$file"
  expect "a second $file's exit with OMBIX_APP_LOCK_EXIT=3" 3 "$status"
  expect "a second $file's words with OMBIX_APP_LOCK_EXIT=3" "$shown" "$(cat "$out/third.err")"
done
grep -q "Ombix is already running: its icon is in the notification area" "$out/first.err" ||
  fail "the running copy did not show that it runs: $(cat "$out/first.err")"

# A copy that ends as a crash would leaves no lock behind.
kill -9 "$first"
for _ in $(seq 100); do
  kill -0 "$first" 2>/dev/null || break
  sleep 0.1
done
first=
rm -f "$state/bridge.json"
start again ombix-app.exe run
first=$started
waitBridge "$first" || fail "no helper after the first one was killed: $(cat "$out/again.err")"
run status ombix-app-cli.exe status
expect "status's exit after the restart" 0 "$status"

exit "$failed"
