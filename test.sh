#!/usr/bin/env bash
# Sets up, builds and runs every test: release, then AddressSanitizer+UBSan, then
# ThreadSanitizer for the tests that start threads, then the web page in headless chromium, then
# the Windows build (mingw-w64) with its tests under wine and its zip.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
werror=OFF
[ -n "${CI:-}" ] && werror=ON
for preset in release asan tsan; do
  echo "== $preset"
  extra=()
  [ "$preset" = release ] && command -v clang++ >/dev/null 2>&1 && extra+=(-DRETRACE_FUZZ=ON)
  cmake --preset "$preset" -DRETRACE_WERROR=$werror "${extra[@]}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
# The web page: built with emscripten, tested in headless chromium.
echo "== web"
bash scripts/setup-web.sh
cmake --preset web -DRETRACE_WERROR=$werror >/dev/null
cmake --build --preset web -j "$jobs"
ctest --preset web -j "$jobs"
# Windows: cross-built with mingw-w64 (the libraries from Debian's sources, once per build
# tree), tested under wine, packaged as a zip.
echo "== windows"
bash scripts/setup.sh g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine wine64 unzip
cmake --preset windows -DRETRACE_WERROR=$werror >/dev/null
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs"
