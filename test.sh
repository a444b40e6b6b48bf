#!/usr/bin/env bash
# Sets up, builds and runs every test: release, then AddressSanitizer+UBSan, then
# ThreadSanitizer for the tests that start threads, then the web page in headless chromium.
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
