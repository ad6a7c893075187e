#!/usr/bin/env bash
# Takes a fresh Debian 12 machine (run as root) to everything the build and
# the tests need. Safe to run again: each step skips what is already there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cache="$top/.cache"
mkdir -p "$cache"

need_root() { [ "$(id -u)" -eq 0 ] || { echo "setup: run as root" >&2; exit 1; }; }

packages=(g++-mingw-w64-i686-posix mingw-w64-i686-dev wine wine32:i386 cmake
          make dpkg-dev googletest clang-format binutils-mingw-w64-i686 xz-utils locales)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Source entries for the same archive apt already uses, for the PCRE source.
add_deb_src() {
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    if ! grep -q 'deb-src' /etc/apt/sources.list.d/debian.sources; then
      sed -i 's/^Types: deb$/Types: deb deb-src/' /etc/apt/sources.list.d/debian.sources
      return 0
    fi
  elif [ -f /etc/apt/sources.list ] && ! grep -q '^deb-src' /etc/apt/sources.list; then
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >/etc/apt/sources.list.d/project-src.list
    return 0
  fi
  return 1
}

pcre_dir=$(ls -d "$cache"/pcre3-8.* 2>/dev/null | head -n1 || true)
updated=0
if [ ${#missing[@]} -gt 0 ] || [ -z "$pcre_dir" ]; then
  need_root
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  add_deb_src || true
  apt-get update -qq
  updated=1
fi
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ -z "$pcre_dir" ]; then
  (cd "$cache" && apt-get source -qq pcre3)
  pcre_dir=$(ls -d "$cache"/pcre3-8.* | head -n1)
fi
# Wine takes its ANSI code page from the Linux locale: the double-byte tests
# run under ja_JP.UTF-8 (code page 932).
if ! locale -a 2>/dev/null | grep -qx 'ja_JP.utf8'; then
  need_root
  if ! grep -q '^ja_JP.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    if grep -q '^# *ja_JP.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
      sed -i 's/^# *ja_JP.UTF-8 UTF-8/ja_JP.UTF-8 UTF-8/' /etc/locale.gen
    else
      echo 'ja_JP.UTF-8 UTF-8' >>/etc/locale.gen
    fi
  fi
  locale-gen >/dev/null
fi
echo "setup: toolchain ready; PCRE source in ${pcre_dir#$top/}"
