#!/usr/bin/env bash
# Installs what building and testing retrace needs, when it is missing.
# Debian and Ubuntu: through apt-get (with sudo when not root). Elsewhere: prints the list and stops.
# Packages named as arguments are set up too (scripts/setup-web.sh adds the browser build's).
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make
  libsdl2-dev libopenmpt-dev libxmp-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth libx11-dev libxtst-dev
  libpulse-dev libasound2-dev libxfixes-dev pulseaudio pulseaudio-utils libasound2-plugins openbox
  clang libclang-rt-dev sox ffmpeg
  dpkg-dev man-db groff-base lintian desktop-file-utils appstream util-linux
  "$@"
)

missing=()
if command -v dpkg-query >/dev/null 2>&1; then
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
else
  missing=("${packages[@]}")
fi

[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null 2>&1; then
  echo "retrace needs these packages (Debian names): ${missing[*]}" >&2
  echo "Install them with your system's package manager, then run this command again." >&2
  exit 1
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo=(sudo); else
    echo "Installing ${missing[*]} needs root; run this command as root or install sudo." >&2
    exit 1
  fi
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
