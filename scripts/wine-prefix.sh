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
    # The marker's number is the version of the preparation below: raise it
    # whenever a step changes, so that prefixes made by older steps are redone.
    if [ ! -f "$WINEPREFIX/.project-ready-2" ]; then
      wineboot --init >/dev/null 2>&1 || true
      wineserver -w
      wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
      # Without a Debugger value Wine falls back to winedbg, which writes a
      # backtrace into a crashing child's output; a program that does not
      # exist makes a crash end the process with its exception code.
      wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ \
        /d no-debugger /f >/dev/null 2>&1
      wineserver -w
      touch "$WINEPREFIX/.project-ready-2"
    fi
    wineserver -p </dev/null >/dev/null 2>&1 || true  # one may run already
    # Wine's own services start with the first program and inherit its
    # output; started here, they hold /dev/null instead of a test's pipe
    # (which would keep CTest waiting). The keeper holds them for the run.
    keeper="$top/build/tools/agentstub/plimoX.exe"
    if [ -f "$keeper" ]; then
      AGENTSTUB_SCRIPT=hang setsid wine "$keeper" </dev/null >/dev/null 2>&1 &
    fi
    wine cmd /c exit </dev/null >/dev/null 2>&1 || true
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
esac
