#!/usr/bin/env bash
# Windows leg: cross-builds the 32-bit Windows DLLs with mingw-w64 and runs the
# test suite under wine (cmake --workflow --preset windows).
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive

start=$SECONDS
# wine32 is an i386 package; GoogleTest is compiled from its sources for the target.
packages=(g++-mingw-w64-i686-posix wine wine32:i386 googletest)
missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
installed=$SECONDS
echo "::: windows leg: install took $((installed - start)) s"

cmake --workflow --preset windows
echo "::: windows leg: build and test took $((SECONDS - installed)) s"
