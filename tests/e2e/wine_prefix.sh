#!/bin/bash
# Makes the test run's own Wine prefix once and keeps one wineserver alive for the run, so
# each start of a Windows program takes milliseconds instead of seconds.
set -euo pipefail
action=$1
prefix=$2
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case $action in
  start)
    mkdir -p "$(dirname "$prefix")"
    exec 9>"$prefix.lock"
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
      WINEARCH=win64 wineboot -i >/dev/null 2>&1
      wineserver -w
    fi
    wineserver -p
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 start|stop PREFIX" >&2
    exit 2
    ;;
esac
