#!/usr/bin/env bash
# Sets up, builds and runs every test: release, then AddressSanitizer+UBSan, then
# ThreadSanitizer for the tests that start threads.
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
