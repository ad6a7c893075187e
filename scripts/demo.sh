#!/usr/bin/env bash
# The main job: the host stand-in loads the real iPlimoX.dll under Wine in a
# fresh folder, with the agent stand-in plimoX.exe beside it, and example
# parameters; it shows what the plug-in wrote and ran, then releases the
# interface object and shuts the DLL down.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" >/dev/null
"$top/scripts/wine-prefix.sh" start
trap '"$top/scripts/wine-prefix.sh" stop' EXIT

demo="$top/build/demo"
rm -rf "$demo"
mkdir -p "$demo/host" "$demo/db" "$demo/archive"
cp "$top/build/tools/hoststub/hostdriver.exe" "$top/build/src/plugin/iPlimoX.dll" \
   "$top/build/tools/agentstub/plimoX.exe" "$demo/host/"
winpath() { echo "Z:${1//\//\\}\\"; }

# What the agent stand-in does: record how it was started, print a few lines.
export AGENTSTUB_RECORD="$(winpath "$demo")agent-run.txt"
export AGENTSTUB_SCRIPT='out:[12:00:00] [INF] upload agent started\r\n;out:[12:00:01] [TXT] 3 files uploaded\n;out:done\n'

cd "$demo/host"
"$top/scripts/wine-run" hostdriver.exe iPlimoX.dll --number 1 \
  --sys "#SYS#CheckDBVersion=89" \
  --str "#SYS#DatabasePath=$(winpath "$demo/db")" \
  --str "#SYS#ArchivePath=$(winpath "$demo/archive")" \
  --own "0=https://upload.example/api" --own "1=demo-user" --own "2=demo-secret" \
  --mask-own 2 --hold 3000

echo
echo "== plimoX.xml written beside the host (password masked here; the file keeps it)"
sed -e 's|<Password>[^<]*</Password>|<Password>***</Password>|' "$demo/host/plimoX.xml" | tr -d '\r'
echo
echo
echo "== the agent's command line"
sed -n '2p' "$demo/agent-run.txt"
echo
echo "== the log file after the first run"
log="$demo/db/logFiles/plimoX.exe/00000000-latest-plimoX.log"
echo "$log:"
tr -d '\r' <"$log"
