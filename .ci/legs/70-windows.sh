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

# Forwarding from the Windows build (Winsock) into a Linux engine on
# 127.0.0.1, where wine and rsyslog (installed by the syslog leg) allow.
if ! command -v rsyslogd > /dev/null; then
  echo "::: windows leg: syslog cases skipped: rsyslogd not installed (bash .ci/legs/65-syslog.sh installs it)"
  exit 0
fi
engine=tests/syslog/engine.sh
work="$(mktemp -d)"
trap '"$engine" stop "$work/engine"; rm -rf "$work"' EXIT
port="$("$engine" port)"
"$engine" start "$work/engine" "$port"
echo "::: windows leg: syslog cases against rsyslogd on 127.0.0.1:$port"
# The engine's output as a Windows path: wine's drive Z: is the root.
OXAPLW_SYSLOG_PORT="$port" OXAPLW_SYSLOG_DIR="Z:$work/engine" \
  ctest --preset windows -L syslog --output-on-failure --timeout 300 -j1
