#!/bin/sh
# Runs a Windows program under wine: no debug output, and a wine prefix of
# its own in the temporary folder, made once by the first program that needs
# it (under a lock, as CTest starts several programs at once) and then reused.
# OXAPLW_WINEPREFIX chooses another prefix folder.
set -eu
prefix=${OXAPLW_WINEPREFIX:-${TMPDIR:-/tmp}/oxaplw-wine-$(id -u)}
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No .NET or HTML engine: the prefix is made without asking for either.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$(dirname "$prefix")"
  flock "$prefix.lock" sh -c '[ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1'
fi
# No debugger for unhandled exceptions: a crashing test program ends as on
# Windows without one (after its unhandled-exception filter ran), instead of
# waiting in wine's debugger. Done once per prefix, also for older ones.
if [ ! -f "$prefix/.oxaplw-no-debugger" ]; then
  flock "$prefix.lock" sh -c '[ -f "$WINEPREFIX/.oxaplw-no-debugger" ] ||
    { wine reg delete "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug" /v Debugger /f >/dev/null 2>&1;
      touch "$WINEPREFIX/.oxaplw-no-debugger"; }'
fi
exec wine "$@"
