#!/usr/bin/env bash
# Installs what the browser build and its tests need, when it is missing: Debian's emscripten, the
# three browser engines the tests drive (chromium, Firefox ESR, WebKitGTK's MiniBrowser with its
# WebDriver; scripts/setup.sh adds Xvfb, PulseAudio and ffmpeg), Node.js with
# npm, and the tests' npm packages into build/node/ (puppeteer-core and selenium-webdriver, pinned
# with their dependencies in tests/web/package-lock.json; they download no browser and run no
# install scripts). With --build-only: only what building the page needs (no browser, no npm).
set -euo pipefail
cd "$(dirname "$0")/.."

extra=(emscripten dpkg-dev)
command -v node >/dev/null 2>&1 || extra+=(nodejs)
if [ "${1:-}" != --build-only ]; then
  extra+=(chromium firefox-esr webkit2gtk-driver)
  command -v npm >/dev/null 2>&1 || extra+=(npm)
fi
bash scripts/setup.sh "${extra[@]}"
[ "${1:-}" = --build-only ] && exit 0

dest=build/node
if ! cmp -s tests/web/package-lock.json "$dest/package-lock.json" || [ ! -d "$dest/node_modules/puppeteer-core" ] ||
   [ ! -d "$dest/node_modules/selenium-webdriver" ]; then
  echo "Installing the web tests' npm packages into $dest"
  rm -rf "$dest"
  mkdir -p "$dest"
  cp tests/web/package.json tests/web/package-lock.json "$dest/"
  (cd "$dest" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
