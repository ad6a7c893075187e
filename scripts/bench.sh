#!/usr/bin/env bash
# Builds what is missing and prints every benchmark figure in one table.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" >/dev/null
"$top/scripts/wine-prefix.sh" start
trap '"$top/scripts/wine-prefix.sh" stop' EXIT
cd "$top/build/bench/all"
"$top/scripts/wine-run" bench_all.exe
cd "$top/build/bench/linefind"
"$top/scripts/wine-run" bench_linefind.exe
