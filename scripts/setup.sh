#!/usr/bin/env bash
# Installs what building and testing retrace needs, when it is missing.
# Debian and Ubuntu: through apt-get (with sudo when not root). Elsewhere: prints the list and stops.
# Packages named as arguments are set up too (scripts/setup-web.sh adds the browser build's).
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make
  libsdl2-dev libopenmpt-dev libxmp-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth libx11-dev libxext-dev libxtst-dev
  libpulse-dev libasound2-dev libxfixes-dev pulseaudio pulseaudio-utils libasound2-plugins openbox
  clang libclang-rt-dev sox ffmpeg
  dpkg-dev file man-db groff-base lintian desktop-file-utils appstream util-linux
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

# Another package manager (unattended upgrades on a freshly booted machine) may hold apt's
# locks for minutes: this waits for them, up to RETRACE_APT_LOCK_WAIT seconds, and says so.
# apt-get waits for the dpkg lock itself (DPkg::Lock::Timeout); the package lists' lock it
# does not wait for, so the update is tried again while another holds it.
wait=${RETRACE_APT_LOCK_WAIT:-1800}
apt=("${sudo[@]}" apt-get -o "DPkg::Lock::Timeout=$wait")
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
waited=0
until errors=$("${apt[@]}" -qq update 2>&1 >/dev/null); do
  if [[ $errors != *"Could not get lock"* ]] || [ "$waited" -ge "$wait" ]; then
    printf '%s\n' "$errors" >&2
    exit 1
  fi
  if [ "$waited" -eq 0 ]; then
    echo "Waiting for another package manager to release apt's package lists (at most $wait s): ${errors%%$'\n'*}"
  fi
  sleep 5
  waited=$((waited + 5))
done
if [ -n "$errors" ]; then printf '%s\n' "$errors" >&2; fi
# Of apt's own lines only the first "Waiting for cache lock: ..." goes out (it names the holder);
# errors go to stderr as they come.
"${apt[@]}" -q install -y --no-install-recommends "${missing[@]}" |
  awk '/^Waiting for/ && !seen++ { print; fflush() }'
