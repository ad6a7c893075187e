#!/usr/bin/env bash
# Builds what is missing and runs every test program under Wine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh"
"$top/scripts/wine-prefix.sh" start
trap '"$top/scripts/wine-prefix.sh" stop' EXIT
cd "$top/build"
ctest --output-on-failure -j"$(nproc)" "$@"
