#!/bin/bash
# Makes the test run's own Wine prefix once and keeps one wineserver alive for the run, so
# each start of a Windows program takes milliseconds instead of seconds.
set -euo pipefail
action=$1
prefix=$2
. "$(dirname "$0")/../../scripts/wine-env.sh"
export WINEPREFIX=$prefix
case $action in
  start)
    mkdir -p "$(dirname "$prefix")"
    # Wine's long-lived processes must not hold the lock, nor the pipes CTest reads from.
    exec 9>"$prefix.lock"
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
      WINEARCH=win64 "$WINE" wineboot -i </dev/null >/dev/null 2>&1 9>&-
      "$WINESERVER" -w 9>&-
    fi
    # Exits non-zero when a server for this prefix already runs; that one serves as well.
    "$WINESERVER" -p </dev/null >/dev/null 2>&1 9>&- || true
    # Starts the prefix's services now, detached from any test's output.
    "$WINE" cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
    ;;
  stop)
    "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 start|stop PREFIX" >&2
    exit 2
    ;;
esac
