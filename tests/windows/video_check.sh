#!/usr/bin/env bash
# --video under wine with a stand-in encoder on the PATH (tests/windows/fake_encoder.c): the
# capture starts it with CreateProcessW, hands it every picture through its standard input
# (a whole number of 1440 x 1080 pictures of 32-bit pixels arrives), has it join the parts, and gives the
# output its name; an encoder that fails ends the run with code 2 and its last words, no file
# left. Without one on the PATH the capture says so and makes nothing.
#   video_check.sh WINE_RUN PREFIX CAPTURE_EXE ENCODER_FOLDER
set -euo pipefail
wine_run=$1 prefix=$2 exe=$3 encoders=$4
scratch=$(mktemp -d "${TMPDIR:-/tmp}/retrace-wine-video.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
failed=0
out=$scratch/show.mkv
status=0
WINEPATH=$(windows_path "$encoders") "$wine_run" "$prefix" "$exe" --time 12:00:00.00 --seconds 1 --hold-text 0 \
  --video "$(windows_path "$out")" --lossless >/dev/null 2>"$scratch/err" || status=$?
if [ "$status" -ne 0 ]; then echo "with the encoder: exit code $status: $(cat "$scratch/err")" >&2; failed=1; fi
read -r word bytes <"$out" || true
picture=$((1440 * 1080 * 4))  # --lossless: 32-bit pixels (bgr0)
if [ "${word:-}" != pictures ] || [ "${bytes:-0}" -le 0 ] || [ $((bytes % picture)) -ne 0 ]; then
  echo "the encoder got ${bytes:-no} bytes of pictures: $(cat "$out" 2>/dev/null)" >&2
  failed=1
fi

status=0
RETRACE_FAKE_ENCODER_FAIL=1 WINEPATH=$(windows_path "$encoders") "$wine_run" "$prefix" "$exe" --time 12:00:00.00 \
  --seconds 1 --video "$(windows_path "$scratch/failed.mkv")" >/dev/null 2>"$scratch/err" || status=$?
[ "$status" -eq 2 ] || { echo "a failing encoder: exit code $status" >&2; failed=1; }
grep -q 'fake encoder: refused' "$scratch/err" || { echo "a failing encoder: $(cat "$scratch/err")" >&2; failed=1; }

status=0
"$wine_run" "$prefix" "$exe" --video "$(windows_path "$scratch/none.mkv")" >/dev/null 2>"$scratch/err" || status=$?
[ "$status" -eq 2 ] || { echo "no encoder: exit code $status" >&2; failed=1; }
grep -q 'ffmpeg' "$scratch/err" || { echo "no encoder: $(cat "$scratch/err")" >&2; failed=1; }

left=$(find "$scratch" -name '*.part' | wc -l)
[ -e "$scratch/failed.mkv" ] && { echo "a failing encoder left its output" >&2; failed=1; }
[ "$left" -eq 0 ] || { echo "$left temporary files left" >&2; failed=1; }
[ "$failed" -eq 0 ] && echo "video: $((bytes / picture)) pictures through the pipe; failure and absence reported"
exit "$failed"
