#!/usr/bin/env bash
# Installs what the browser build and its tests need, when it is missing: Debian's emscripten and
# chromium, Node.js with npm, and the tests' npm packages into build/node/ (puppeteer-core, pinned
# with its dependencies in tests/web/package-lock.json; it downloads no browser and runs no
# install scripts).
set -euo pipefail
cd "$(dirname "$0")/.."

extra=(emscripten chromium dpkg-dev)
command -v node >/dev/null 2>&1 || extra+=(nodejs)
command -v npm >/dev/null 2>&1 || extra+=(npm)
bash scripts/setup.sh "${extra[@]}"

dest=build/node
if ! cmp -s tests/web/package-lock.json "$dest/package-lock.json" || [ ! -d "$dest/node_modules/puppeteer-core" ]; then
  echo "Installing the web tests' npm packages into $dest"
  rm -rf "$dest"
  mkdir -p "$dest"
  cp tests/web/package.json tests/web/package-lock.json "$dest/"
  (cd "$dest" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
