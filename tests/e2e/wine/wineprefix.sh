#!/usr/bin/env bash
# wineprefix.sh new|ensure|end ROOT: the Wine prefix that the end-to-end
# tests start the Windows programs in, at ROOT/prefix, with a kept
# wineserver (its pid in ROOT/server.pid).
#   new     a fresh prefix (the test run's first step) and its server
#   ensure  the prefix and its server, made when missing
#   end     the server and every Windows process of the prefix ended
# All three hold ROOT/.lock, so that tests starting at the same moment make
# one prefix and one server.
#
# The server is kept ("-p") because Wine runs wineboot at the first process
# of every server, which writes the prefix's own profile folders into
# "HKCU\Volatile Environment"; each process's environment takes them from
# there over what the test gave it. With the key removed once the kept
# server has booted, LOCALAPPDATA, APPDATA, HOMEDRIVE and HOMEPATH of the
# test's home reach the program. USERPROFILE is taken as given, too, but the
# shell's known folders read it from the profile list: the Documents folder
# is "%HOMEDRIVE%%HOMEPATH%\Documents" here, so that it follows the test's
# home as well.
set -uo pipefail
cmd=$1
root=$(readlink -m "$2")
mkdir -p "$root/home"
export WINEPREFIX="$root/prefix" HOME="$root/home" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# The prefix of a desktop (tests/support/wine.h) boots on its display.
if [ -n "${OMBIX_WINE_DISPLAY:-}" ]; then export DISPLAY=$OMBIX_WINE_DISPLAY; fi
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
# The server itself, not Debian's wrapper, which adds "-p0".
wineserver=/usr/lib/wine/wineserver64
# What Wine starts (its services, the server) lives on after the script: none
# of it may keep the lock.
wine() { "$wine" "$@" 9>&-; }

# The pid of the prefix's server, when one runs.
server_pid() {
  local pid
  for pid in $(pgrep -x wineserver64); do
    if tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      echo "$pid"
      return 0
    fi
  done
  return 1
}

alive() {
  local pid
  pid=$(cat "$root/server.pid" 2>/dev/null) || return 1
  [ -n "$pid" ] && [ "$(server_pid)" = "$pid" ]
}

end() {
  if [ -d "$WINEPREFIX" ]; then
    "$wineserver" -k >/dev/null 2>&1
    "$wineserver" -w >/dev/null 2>&1
  fi
  rm -f "$root/server.pid"
}

volatile_left() {
  wine reg query 'HKCU\Volatile Environment' /v LOCALAPPDATA >/dev/null 2>&1
}

make() {
  if [ ! -f "$WINEPREFIX/.ombix-ready" ]; then
    end
    rm -rf "$WINEPREFIX"
    wine wineboot --init >/dev/null 2>&1 || { echo "wineprefix: wineboot failed" >&2; return 1; }
    wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders' \
      /v Personal /t REG_EXPAND_SZ /d '%HOMEDRIVE%%HOMEPATH%\Documents' /f >/dev/null 2>&1 ||
      { echo "wineprefix: the Documents folder cannot be set" >&2; return 1; }
    # A web address that a Windows program opens goes to Wine's browser
    # launcher, which hands it to the host's browser: here to true(1).
    wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /t REG_SZ /d true /f >/dev/null 2>&1 ||
      { echo "wineprefix: the browser cannot be set" >&2; return 1; }
    "$wineserver" -w 9>&-
    touch "$WINEPREFIX/.ombix-ready"
  fi
  if ! alive; then
    "$wineserver" -k >/dev/null 2>&1
    "$wineserver" -w >/dev/null 2>&1
    # It goes to a session of its own once it listens; the lock stays here.
    "$wineserver" -p </dev/null >/dev/null 2>&1 9>&- || { echo "wineprefix: no wineserver" >&2; return 1; }
    server_pid >"$root/server.pid" || { echo "wineprefix: the wineserver ended" >&2; return 1; }
    for _ in 1 2 3; do
      wine reg delete 'HKCU\Volatile Environment' /f >/dev/null 2>&1
      volatile_left || break
    done
    if volatile_left; then
      echo "wineprefix: the prefix's profile folders cannot be removed from the environment" >&2
      return 1
    fi
  fi
}

exec 9>"$root/.lock"
flock 9
case $cmd in
  new) end; rm -rf "$WINEPREFIX"; make ;;
  ensure) make ;;
  end) end ;;
  *) echo "usage: wineprefix.sh new|ensure|end ROOT" >&2; exit 2 ;;
esac
