#!/usr/bin/env bash
# Sets up, builds and starts the show.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target retrace >/dev/null
exec build/release/retrace "$@"
