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
# stopping in wine's debugger. The debugger command "false" cannot be
# started, so wine ends the process. Done once per prefix, also for older
# ones.
if [ ! -f "$prefix/.oxaplw-debugger-off" ]; then
  flock "$prefix.lock" sh -c '[ -f "$WINEPREFIX/.oxaplw-debugger-off" ] ||
    { wine reg add "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug" /v Debugger /t REG_SZ /d false /f >/dev/null 2>&1 &&
      touch "$WINEPREFIX/.oxaplw-debugger-off"; }'
fi
exec wine "$@"
