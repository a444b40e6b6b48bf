#!/usr/bin/env bash
# The window program's CPU use over the whole show, on the CPU presenter, at a window size:
#   bench/window_cpu.sh 3840x2160 [program]
# Runs an X server of that size of its own (Xvfb) with the window filling it, presses Enter on
# the setup screen and a key on the credits (xdotool), and prints the program's user and system
# time as a share of one core. The sound goes to SDL's dummy driver.
set -euo pipefail
size=${1:?usage: bench/window_cpu.sh WxH [program]}
program=${2:-$(dirname "$0")/../build/release/retrace}
for tool in Xvfb xdotool /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "window_cpu: $tool is needed (apt-get install xvfb xdotool time)" >&2; exit 1; }
done
scratch=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; rm -rf "$scratch"' EXIT
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$scratch/display" 2>/dev/null &
server=$!
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$scratch/display")"
SDL_AUDIODRIVER=dummy RETRACE_PRESENT=cpu /usr/bin/time -f "%e %U %S" -o "$scratch/time" \
  "$program" --window "$size" >"$scratch/out" 2>/dev/null &
run=$!
sleep 2
xdotool key Return
until grep -q greetspart "$scratch/out"; do sleep 0.5; done
sleep 1
xdotool key space
wait "$run"
read -r elapsed user system <"$scratch/time"
awk -v s="$size" -v e="$elapsed" -v u="$user" -v y="$system" \
  'BEGIN { printf "%s: %.1f s, user %.2f s, system %.2f s, %.1f %% of a core\n", s, e, u, y, (u + y) * 100 / e }'
