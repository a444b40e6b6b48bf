#!/usr/bin/env bash
# The Windows capture under wine against the Linux build: every frame (raw frame buffer + DAC),
# the WAV, the log, the text screens and the console text (CRLF read as LF) must be the same.
#   capture_compare.sh WINE_RUN PREFIX CAPTURE_EXE LINUX_CAPTURE [CAPTURE OPTIONS...]
set -euo pipefail
wine_run=$1 prefix=$2 exe=$3 linux=$4
shift 4
scratch=$(mktemp -d "${TMPDIR:-/tmp}/retrace-wine-compare.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch"/{linux,windows}/{raw,text}
# Z: is wine's drive for /.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

"$linux" --time 12:00:00.00 "$@" --raw "$scratch/linux/raw" --wav "$scratch/linux/song.wav" \
  --log "$scratch/linux/log.jsonl" --text "$scratch/linux/text" >"$scratch/linux/stdout.txt"
w=$scratch/windows
status=0
"$wine_run" "$prefix" "$exe" --time 12:00:00.00 "$@" --raw "$(windows_path "$w/raw")" \
  --wav "$(windows_path "$w/song.wav")" --log "$(windows_path "$w/log.jsonl")" \
  --text "$(windows_path "$w/text")" >"$w/stdout.crlf" 2>"$scratch/stderr.txt" || status=$?
if [ "$status" -ne 0 ]; then
  echo "the Windows capture ended with $status:" >&2
  cat "$scratch/stderr.txt" >&2
  exit 1
fi
tr -d '\r' <"$w/stdout.crlf" >"$w/stdout.txt"
rm "$w/stdout.crlf"

frames=$(find "$scratch/linux/raw" -type f | wc -l)
windows_frames=$(find "$w/raw" -type f | wc -l)
screens=$(find "$scratch/linux/text" -type f | wc -l)
different=0
while IFS= read -r name; do
  if ! cmp -s "$scratch/linux/$name" "$w/$name"; then
    [ "$different" -lt 10 ] && echo "differs: $name" >&2
    different=$((different + 1))
  fi
done < <(cd "$scratch/linux" && find . -type f | sort)
missing=$(diff <(cd "$scratch/linux" && find . -type f | sort) <(cd "$w" && find . -type f | sort) | grep -c '^[<>]' || true)
echo "frames: $windows_frames from Windows, $frames from Linux; text screens: $screens; files that differ: $different; names missing on one side: $missing"
[ "$frames" -gt 0 ] && [ "$different" -eq 0 ] && [ "$missing" -eq 0 ]
