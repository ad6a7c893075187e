#!/usr/bin/env bash
# Prepares the build's own Wine prefix once (quiet, no crash dialog, no
# automatic debugger) and keeps one wineserver alive for the caller's run.
# Usage: scripts/wine-prefix.sh start|stop
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="$top/build/wineprefix" WINEDEBUG=-all LANG=C.UTF-8
export WINEDLLOVERRIDES="mscoree,mshtml="
case "${1:-start}" in
  start)
    if [ ! -f "$WINEPREFIX/.project-ready" ]; then
      wineboot --init >/dev/null 2>&1 || true
      wineserver -w
      wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
      wine reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f >/dev/null 2>&1 || true
      wineserver -w
      touch "$WINEPREFIX/.project-ready"
    fi
    wineserver -p </dev/null >/dev/null 2>&1 || true  # one may run already
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
esac
