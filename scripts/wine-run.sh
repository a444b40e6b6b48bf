#!/usr/bin/env bash
# Runs a Windows program under wine with a prefix of the build's own:
#   wine-run.sh PREFIX PROGRAM.exe [ARGUMENTS...]
# (the Windows build's CMAKE_CROSSCOMPILING_EMULATOR). No dialogs (mono and gecko are not
# offered), no debug output, no ALSA noise; no display unless RETRACE_WINE_DISPLAY names one
# (the window tests start their own X server). The prefix is made on first use.
set -euo pipefail
prefix=${1:?usage: wine-run.sh PREFIX PROGRAM [ARGUMENTS...]}
shift
mkdir -p "$prefix"
export WINEPREFIX=$(cd "$prefix" && pwd -P)
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=;winealsa.drv=d;winepulse.drv=${RETRACE_WINE_PULSE:-d}"
unset DISPLAY WAYLAND_DISPLAY
[ -n "${RETRACE_WINE_DISPLAY:-}" ] && export DISPLAY=$RETRACE_WINE_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # One prefix made at a time, by whichever run comes first.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  [ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1 || true
  exec 9>&-
fi
exec wine "$@"
