#!/usr/bin/env bash
# tray_xvfb.sh PROGRAM ROOT: runs the tray's display test of the Windows
# build (PROGRAM is platform_test.exe) under Wine on an Xvfb display of its
# own, with xdotool to click, in a Wine prefix under ROOT whose desktop
# starts on that display (a prefix whose desktop began without a display
# has no notification area). The test's exit status is kept.
set -u
program=$1
root=$2
mkdir -p "$root/home"
export WINEPREFIX="$root/prefix" HOME="$root/home" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
xdotool=$(command -v xdotool) || { echo "tray_xvfb: no xdotool" >&2; exit 1; }

# Xvfb picks a free display and names it.
displayfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$displayfile" >/dev/null 2>&1 &
xvfb=$!
cleanup() {
  "$wineserver" -k >/dev/null 2>&1
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  rm -f "$displayfile"
}
trap cleanup EXIT
for _ in $(seq 100); do
  [ -s "$displayfile" ] && break
  sleep 0.1
done
[ -s "$displayfile" ] || { echo "tray_xvfb: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$displayfile")"

if [ ! -f "$WINEPREFIX/.ombix-ready" ]; then
  "$wine" wineboot --init >/dev/null 2>&1
  "$wineserver" -w
  touch "$WINEPREFIX/.ombix-ready"
fi
export OMBIX_TEST_XDOTOOL="Z:${xdotool//\//\\}"
"$wine" "$program" --gtest_filter='TrayWinDisplay.*' </dev/null | tr -d '\r'
exit "${PIPESTATUS[0]}"
