#!/usr/bin/env bash
# The capture's video against its encoder alone:
#   bench/video.sh [mp4|mkv] [SECONDS] [RUNS] [capture program]
# First the pictures the capture hands ffmpeg for SECONDS of the show (default 10) are kept in a
# file, with ffmpeg's arguments, by a stand-in ffmpeg on the PATH. Then, RUNS times in turn
# (default 3): the whole capture with the real ffmpeg, and the real ffmpeg encoding that file
# with the same arguments. Prints the medians, their ratio and the capture's speed against
# real time. The file needs SECONDS x 70 x 2.3 MB (mp4) or 6.2 MB (mkv) in TMPDIR.
set -euo pipefail
kind=${1:-mp4}
seconds=${2:-10}
runs=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
capture=${4:-$here/../build/release/retrace-capture}
ffmpeg=$(command -v ffmpeg) || { echo "video: ffmpeg is needed (apt-get install ffmpeg)" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
extra=()
[ "$kind" = mkv ] && extra=(--lossless)
run=("$capture" --time 12:00:00.00 --seconds "$seconds" --hold-text 0 "${extra[@]}")

# The stand-in: keeps the pictures and the arguments of the picture pass, takes the sound, fails
# the joining pass.
mkdir "$scratch/bin"
cat >"$scratch/bin/ffmpeg" <<SH
#!/bin/sh
case "\$*" in
  *rawvideo*pipe:3*) printf '%s\n' "\$@" >"$scratch/arguments"; exec cat <&3 >"$scratch/pictures";;
  *pipe:3*) exec cat <&3 >/dev/null;;
esac
exit 1
SH
chmod +x "$scratch/bin/ffmpeg"
PATH="$scratch/bin:$PATH" "${run[@]}" --video "$scratch/kept.$kind" >/dev/null 2>&1 || true
[ -s "$scratch/pictures" ] || { echo "video: no pictures were kept" >&2; exit 1; }
# The same arguments with the file for the pipe and a scratch output.
alone=()
while IFS= read -r a; do
  case "$a" in
    pipe:3) alone+=("file:$scratch/pictures") ;;
    file:*) alone+=("file:$scratch/alone.$kind") ;;
    *) alone+=("$a") ;;
  esac
done <"$scratch/arguments"

now() { date +%s.%N; }
: >"$scratch/capture.times"
: >"$scratch/alone.times"
for _ in $(seq "$runs"); do
  t0=$(now); "${run[@]}" --video "$scratch/out.$kind" >/dev/null; t1=$(now)
  echo "$t1 - $t0" | bc >>"$scratch/capture.times"
  t0=$(now); "$ffmpeg" "${alone[@]}"; t1=$(now)
  echo "$t1 - $t0" | bc >>"$scratch/alone.times"
  rm -f "$scratch/out.$kind" "$scratch/alone.$kind"
done
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
c=$(median <"$scratch/capture.times")
a=$(median <"$scratch/alone.times")
awk -v k="$kind" -v s="$seconds" -v c="$c" -v a="$a" -v n="$runs" 'BEGIN {
  printf "%s, %s s of the show, %d runs: capture %.2f s (%.2f x real time), ffmpeg alone from a file %.2f s; capture / alone %.2f\n", k, s, n, c, s / c, a, c / a }'
