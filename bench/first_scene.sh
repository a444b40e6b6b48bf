#!/usr/bin/env bash
# How soon the window program shows itself and its first scene, measured from outside by
# what the screen shows (bench/first_scene_probe.cpp), on an X server of its own (Xvfb):
#   bench/first_scene.sh [RUNS] [program]
# Prints, as medians of RUNS starts (default 15): exec → setup screen, the same for a bare SDL
# window of the same size drawn the same way (the yardstick, built here from the lines below),
# their ratio, and Enter → first scene pixel. The sound goes to SDL's dummy driver.
set -euo pipefail
runs=${1:-15}
here=$(cd "$(dirname "$0")" && pwd)
program=${2:-$here/../build/release/retrace}
probe=$here/../build/release/bench/first_scene_probe
for tool in Xvfb cc sdl2-config "$probe"; do
  command -v "$tool" >/dev/null || { echo "first_scene: $tool is needed (apt-get install xvfb libsdl2-dev; build the bench)" >&2; exit 1; }
done
scratch=$(mktemp -d)
server=
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$scratch"' EXIT
cat >"$scratch/bare.c" <<'C'
#include <SDL.h>
/* Drawn at once and again after each window event, as the window program draws. */
static int draw(SDL_Window* w) {
  SDL_Surface* s = SDL_GetWindowSurface(w);
  if (!s) return 0;
  SDL_FillRect(s, NULL, SDL_MapRGB(s->format, 0, 0, 0xAA));
  SDL_UpdateWindowSurface(w);
  return 1;
}
int main(void) {
  /* Into the window surface itself, as the window program draws (no renderer behind it). */
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return 1;
  SDL_Window* w = SDL_CreateWindow("bare", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 640, 480, 0);
  if (!w || !draw(w)) return 1;
  for (SDL_Event e;;) {
    if (!SDL_WaitEvent(&e) || e.type == SDL_QUIT) break;
    if (e.type == SDL_WINDOWEVENT) draw(w);
  }
  SDL_Quit();
  return 0;
}
C
# shellcheck disable=SC2046
cc -O2 -o "$scratch/bare" "$scratch/bare.c" $(sdl2-config --cflags --libs)
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$scratch/display" 2>/dev/null &
server=$!
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$scratch/display")" SDL_AUDIODRIVER=dummy RETRACE_PRESENT=cpu
: >"$scratch/show"
: >"$scratch/bare.times"
for _ in $(seq "$runs"); do
  "$probe" "$program" --window 640x480 >>"$scratch/show" 2>/dev/null </dev/null
  "$probe" --no-enter "$scratch/bare" >>"$scratch/bare.times" 2>/dev/null </dev/null
done
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
setup=$(awk '{ print $1 }' "$scratch/show" | median)
scene=$(awk '{ print $2 }' "$scratch/show" | median)
bare=$(awk '{ print $1 }' "$scratch/bare.times" | median)
awk -v s="$setup" -v b="$bare" -v e="$scene" -v n="$(wc -l <"$scratch/show")" 'BEGIN {
  printf "runs %d; exec -> setup screen %.1f ms, a bare SDL window %.1f ms (%.2f x); Enter -> first scene pixel %.1f ms\n", n, s, b, s / b, e }'
