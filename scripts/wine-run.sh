#!/usr/bin/env bash
# Runs a Windows program under wine with a prefix of the build's own:
#   wine-run.sh PREFIX PROGRAM.exe [ARGUMENTS...]
# (the Windows build's CMAKE_CROSSCOMPILING_EMULATOR), and the prefix's wine server for a
# test run:
#   wine-run.sh --start-server PREFIX    makes the prefix if needed, starts a server that stays
#   wine-run.sh --stop-server PREFIX     ends it (and every wine process of the prefix) No dialogs (mono and gecko are not
# offered), no debug output, no ALSA noise; no display unless RETRACE_WINE_DISPLAY names one
# (the window tests start their own X server). The prefix is made on first use.
set -euo pipefail
server=
case ${1:-} in
  --start-server|--stop-server) server=$1; shift ;;
esac
prefix=${1:?usage: wine-run.sh PREFIX PROGRAM [ARGUMENTS...]}
shift
mkdir -p "$prefix"
export WINEPREFIX=$(cd "$prefix" && pwd -P)
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=;winealsa.drv=d;winepulse.drv=${RETRACE_WINE_PULSE:-d}"
unset DISPLAY WAYLAND_DISPLAY
# wine reads arguments and file names in the locale's character set; ours are UTF-8 (a machine
# with no locale set, as a fresh one, would make "Käyttäjä" into nonsense).
[ "$(locale charmap 2>/dev/null)" = UTF-8 ] || export LC_ALL=C.UTF-8
[ -n "${RETRACE_WINE_DISPLAY:-}" ] && export DISPLAY=$RETRACE_WINE_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # One prefix made at a time, by whichever run comes first.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  [ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1 || true
  exec 9>&-
fi
case $server in
  # The server and the services wine starts with it outlive this script: none keeps its output.
  --start-server)
    wineserver -p </dev/null >/dev/null 2>&1 || [ $? -eq 2 ]  # 2: one runs already
    exec wine cmd /c exit 0 </dev/null >/dev/null 2>&1 ;;
  --stop-server) wineserver -k 2>/dev/null || true; wineserver -w || true; exit 0 ;;
esac
exec wine "$@"
