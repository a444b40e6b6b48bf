#!/usr/bin/env bash
# Builds the web page into dist/web/ and serves it on http://127.0.0.1:8000/ (PORT=... for
# another port; Ctrl+C stops).
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup-web.sh --build-only
cmake --preset web >/dev/null
cmake --build --preset web --target retrace-web retrace_web_offline
exec node scripts/serve-web.cjs dist/web "${PORT:-8000}"
