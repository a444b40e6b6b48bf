#!/usr/bin/env bash
# Ctrl+C ends the Windows capture through its clean-up: wine hands SIGINT to the program as the
# console's Ctrl+C. Exit code 130, the unfinished WAV and every temporary file removed.
#   interrupt_check.sh WINE_RUN PREFIX CAPTURE_EXE
set -euo pipefail
wine_run=$1 prefix=$2 exe=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/retrace-wine-interrupt.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
mkdir -p "$scratch/raw"
"$wine_run" "$prefix" "$exe" --time 12:00:00.00 --raw "$(windows_path "$scratch/raw")" \
  --wav "$(windows_path "$scratch/song.wav")" >/dev/null 2>"$scratch/err" &
pid=$!
# Under way: frames are being written (a generous limit on a busy machine).
for _ in $(seq 1 1200); do
  [ "$(find "$scratch/raw" -name '*.raw' | wc -l)" -ge 20 ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
frames=$(find "$scratch/raw" -name '*.raw' | wc -l)
kill -INT "$pid"
status=0
wait "$pid" || status=$?
failed=0
[ "$frames" -ge 20 ] || { echo "the run was not under way: $frames frames" >&2; failed=1; }
[ "$status" -eq 130 ] || { echo "exit code $status, expected 130: $(cat "$scratch/err")" >&2; failed=1; }
[ -e "$scratch/song.wav" ] && { echo "the unfinished WAV was left" >&2; failed=1; }
left=$(find "$scratch" -name '*.part' | wc -l)
[ "$left" -eq 0 ] || { echo "$left temporary files left" >&2; failed=1; }
[ "$failed" -eq 0 ] && echo "interrupt: 130 after $frames frames, nothing unfinished left"
exit "$failed"
