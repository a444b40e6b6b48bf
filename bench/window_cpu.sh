#!/usr/bin/env bash
# The window program's CPU use over the whole show, on the CPU presenter, at window sizes:
#   bench/window_cpu.sh [-p PROGRAM] [WxH ...]      (default 640x480 1920x1080 3840x2160)
# For each size: an X server of that size of its own (Xvfb) with the window filling it, Enter
# on the setup screen and a key on the credits (xdotool); the sound goes to SDL's dummy driver.
# Printed, up to the credits: the whole process's and the main thread's (events, conversion,
# scaling, presents: the window's path) user and system time as shares of one core, the
# full-redraw floor (every pixel of the window written 60 times a second at the memory copy
# speed bench/copy_floor measures), the main thread's share over that floor, and how often a
# second the main thread went to sleep and was woken (its voluntary context switches).
set -euo pipefail
here=$(dirname "$0")
program=$here/../build/release/retrace
floor=$here/../build/release/bench/copy_floor
if [ "${1:-}" = -p ]; then program=${2:?usage: bench/window_cpu.sh [-p PROGRAM] [WxH ...]}; shift 2; fi
[ $# -gt 0 ] || set -- 640x480 1920x1080 3840x2160
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "window_cpu: $tool is needed (apt-get install xvfb xdotool)" >&2; exit 1; }
done
[ -x "$floor" ] || { echo "window_cpu: build $floor first (cmake --build --preset release)" >&2; exit 1; }
rate=$("$floor")
tick=$(getconf CLK_TCK)
scratch=$(mktemp -d)
server=
run=
trap 'kill $run $server 2>/dev/null || true; rm -rf "$scratch"' EXIT
trap 'echo "window_cpu: line $LINENO failed" >&2' ERR
# The user and system ticks of a /proc stat line (after the command's name in parentheses).
ticks() { sed 's/.*) //' "$1" | awk '{ print $12 + $13 }'; }
for size in "$@"; do
  [[ $size =~ ^([0-9]+)x([0-9]+)$ ]] || { echo "window_cpu: a size is WxH, not $size" >&2; exit 2; }
  width=${BASH_REMATCH[1]} height=${BASH_REMATCH[2]}
  rm -f "$scratch/display"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$scratch/display" 2>/dev/null &
  server=$!
  for _ in $(seq 600); do [ -s "$scratch/display" ] && break; sleep 0.1; done
  [ -s "$scratch/display" ] || { echo "window_cpu: Xvfb gave no display within 60 s" >&2; exit 1; }
  export DISPLAY=":$(cat "$scratch/display")"
  start=$(date +%s.%N)
  SDL_AUDIODRIVER=dummy RETRACE_PRESENT=cpu "$program" --window "$size" >"$scratch/out" 2>/dev/null &
  run=$!
  sleep 2
  xdotool key Return
  until grep -q greetspart "$scratch/out"; do sleep 0.5; done
  sleep 1
  process=$(ticks "/proc/$run/stat")
  main=$(ticks "/proc/$run/task/$run/stat")
  wakes=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$run/task/$run/status")
  end=$(date +%s.%N)
  xdotool key space
  wait "$run"
  run=
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
  awk -v s="$size" -v w="$width" -v h="$height" -v e="$(echo "$end - $start" | bc)" -v p="$process" -v m="$main" \
      -v t="$tick" -v r="$rate" -v k="$wakes" 'BEGIN {
    f = w * h * 4 * 60 / r * 100; ps = p / t / e * 100; ms = m / t / e * 100
    printf "%s: %.1f s, process %.2f %% of a core, main thread %.2f %%, floor %.2f %%, main/floor %.2f, main thread wake-ups %.0f a second\n", s, e, ps, ms, f, ms / f, k / e
  }'
done
