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
  dpkg-dev file man-db groff-base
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

# Another package manager (unattended upgrades on a freshly booted machine) may hold the dpkg
# lock for minutes: apt-get waits for it, up to RETRACE_APT_LOCK_WAIT seconds, and says so.
wait=${RETRACE_APT_LOCK_WAIT:-1800}
apt=("${sudo[@]}" apt-get -o "DPkg::Lock::Timeout=$wait")
echo "Installing: ${missing[*]}"
echo "(if another package manager holds the dpkg lock, this waits for it, at most $wait s)"
export DEBIAN_FRONTEND=noninteractive
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
