#!/usr/bin/env bash
# fresh-machine.sh [--cpus LIST] [--keep-log FILE]
# Runs the whole CI as a new user would meet it: a minimal Debian 12 root made with debootstrap
# (minbase, git and ca-certificates only, this machine's apt sources), a clone of this
# repository's HEAD in it, and `bash .ci/run` there with CI=true, a clean environment and no
# standard input. Prints the result and the time taken, and ends with the run's exit code.
#
# Needs root (debootstrap, chroot, mounts) and the network to Debian's archive and the npm
# registry; takes 20 to 40 minutes. Everything is made in one scratch folder under /var/tmp and
# taken away again on every way out: the run has mount and process namespaces of its own (its
# mounts and processes go with them, even if this script is killed), and the folder is removed. --cpus runs the CI on those CPUs only (taskset; `nproc` then counts them).
set -euo pipefail

cpus= log=
while [ $# -gt 0 ]; do
  case $1 in
    --cpus) cpus=${2:?--cpus needs a CPU list, e.g. 0-7}; shift 2 ;;
    --keep-log) log=${2:?--keep-log needs a file name}; shift 2 ;;
    -h | --help) sed -n '2,12s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "fresh-machine: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

repo=$(cd "$(dirname "$0")/.." && pwd -P)
if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-machine: needs root (debootstrap, chroot and mounts); run it with sudo" >&2
  exit 1
fi
for tool in debootstrap unshare chroot git; do
  command -v "$tool" >/dev/null 2>&1 || { echo "fresh-machine: $tool not found (apt-get install debootstrap util-linux git)" >&2; exit 1; }
done
commit=$(git -C "$repo" rev-parse HEAD)
if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
  echo "fresh-machine: note: changes not committed are not part of the run (it clones $commit)"
fi

# The archive to bootstrap from: this machine's first source for Debian 12 (bookworm).
mirror=
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  mirror=$(awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/) ++i; if ($(i + 2) == "bookworm") { print $(i + 1); exit } }' "$f")
  [ -n "$mirror" ] && break
done
if [ -z "$mirror" ]; then
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    mirror=$(awk 'BEGIN { RS = ""; FS = "\n" }
      { uri = ""; deb = 0; suite = 0
        for (i = 1; i <= NF; ++i) {
          if ($i ~ /^Types:.*(^|[ \t])deb([ \t]|$)/) deb = 1
          if ($i ~ /^URIs:/) { split($i, u, /[ \t]+/); uri = u[2] }
          if ($i ~ /^Suites:/ && $i ~ /[ \t]bookworm([ \t]|$)/) suite = 1
        }
        if (deb && suite && uri != "") { print uri; exit } }' "$f")
    [ -n "$mirror" ] && break
  done
fi
mirror=${mirror:-http://deb.debian.org/debian}

scratch=$(mktemp -d /var/tmp/retrace-fresh.XXXXXX)
root=$scratch/root
start=$(date +%s)

# Every way out: the run is ended if it still goes (its namespace's first process is killed,
# and with it every process in the namespace), then the folder goes. The mounts went with the
# namespace; --one-file-system keeps rm off anything that would still be mounted.
inner_pid=
cleanup() {
  local code=$? result took
  trap - EXIT INT TERM HUP
  if [ -n "$inner_pid" ] && kill -0 "$inner_pid" 2>/dev/null; then
    kill -TERM "$inner_pid" 2>/dev/null || true
    wait "$inner_pid" 2>/dev/null || true
  fi
  if grep -qF " $scratch" /proc/self/mountinfo; then
    echo "fresh-machine: $scratch is still mounted; left in place" >&2
  else
    rm -rf --one-file-system "$scratch"
  fi
  took=$(($(date +%s) - start))
  if [ "$code" -eq 0 ]; then result=passed; else result="failed (exit $code)"; fi
  printf 'fresh-machine: %s %s in %dm%02ds\n' "$commit" "$result" $((took / 60)) $((took % 60))
  exit "$code"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

echo "fresh-machine: Debian 12 minbase from $mirror into $root"

# The inside of the run, in a mount namespace of its own: debootstrap's mounts and ours are
# private to it and vanish with it.
inner=$(cat <<'EOF'
set -euo pipefail
trap 'echo "fresh-machine: failed: $BASH_COMMAND" >&2' ERR
root=$1 mirror=$2 repo=$3 commit=$4 cpus=$5
debootstrap --variant=minbase --include=git,ca-certificates bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
  { tail -n 30 "$root.debootstrap.log" >&2; exit 1; }

# This machine's apt sources and the keyrings they name.
rm -f "$root/etc/apt/sources.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  mkdir -p "$root$(dirname "$f")"
  cp "$f" "$root$f"
  for key in $(sed -nE 's/.*(signed-by=|Signed-By:[[:space:]]*)(\/[^] ]+).*/\2/p' "$f"); do
    if [ -f "$key" ] && [ ! -f "$root$key" ]; then
      mkdir -p "$root$(dirname "$key")"
      cp "$key" "$root$key"
    fi
  done
done
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The certificate authorities this machine added for its network (a proxy that signs the
# registries' connections, say), as the network's part of the machine like resolv.conf: a new
# machine on this network has them too.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  chroot "$root" update-ca-certificates >/dev/null
fi

mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
chmod 1777 "$root/tmp"
trap 'umount -R "$root/tmp" "$root/run" "$root/dev" "$root/sys" "$root/proc" 2>/dev/null || umount -lR "$root/dev" 2>/dev/null || true' EXIT

git clone -q --no-hardlinks "$repo" "$root/root/retrace"
git -C "$root/root/retrace" checkout -q --detach "$commit"

echo "fresh-machine: CI=true bash .ci/run in the new root ($(date -u +%H:%M:%S) UTC)"
run=(chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
     CI=true /bin/bash -c 'cd /root/retrace && exec bash .ci/run')
[ -n "$cpus" ] && run=(taskset -c "$cpus" "${run[@]}")
"${run[@]}" </dev/null
EOF
)
# Its own mount and process namespaces: when the namespace's first process ends, every process
# in it ends, and its mounts go.
ns=(unshare --mount --pid --fork --mount-proc --kill-child=KILL)
if [ -n "$log" ]; then
  "${ns[@]}" bash -c "$inner" inner "$root" "$mirror" "$repo" "$commit" "$cpus" > >(tee "$log") 2>&1 &
else
  "${ns[@]}" bash -c "$inner" inner "$root" "$mirror" "$repo" "$commit" "$cpus" &
fi
inner_pid=$!
# A signal ends this wait at once (the traps above), not only when the run is over.
wait "$inner_pid"
