#!/usr/bin/env bash
# package_test.sh BUILD_DIR SOURCE_DIR VERSION
# Makes the Debian package through the build's "package" target, unpacks it into a scratch root
# and checks what a user gets: the control fields, the files, both programs with the point cloud
# behind their end (the console text and a frame of the duck scene against the build tree's
# capture program), and the man pages.
set -uo pipefail

build=$(cd "$1" && pwd) source=$(cd "$2" && pwd) version=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# --- The package, made as a user makes it (an old one must not stand in for it).
deb=$build/retrace_${version}_amd64.deb
rm -f "$deb"
if ! cmake --build "$build" --target package >"$scratch/package.log" 2>&1; then
  cat "$scratch/package.log" >&2
  echo "FAIL: cmake --build $build --target package" >&2
  exit 1
fi
if [ ! -f "$deb" ]; then
  echo "FAIL: the package target made no $deb" >&2
  exit 1
fi

# --- Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
check "Package: retrace" [ "$(field Package)" = retrace ]
check "Version: $version" [ "$(field Version)" = "$version" ]
check "Architecture: amd64" [ "$(field Architecture)" = amd64 ]
check "Maintainer: the project's maintainers" \
  [ "$(field Maintainer)" = "Seed c9ee3f2b maintainers <maintainers@users.noreply.c-seed-c9ee3f2b.example>" ]
check "Section: misc" [ "$(field Section)" = misc ]
check "Priority: optional" [ "$(field Priority)" = optional ]
check "Description: a summary and a long text" [ "$(dpkg-deb -f "$deb" Description | wc -l)" -ge 3 ]
depends=$(field Depends)
echo "Depends: $depends"
# dpkg-shlibdeps writes the libraries' package names with the lowest versions that have
# every symbol the programs use.
for library in libc6 libsdl2-2.0-0 libopenmpt0 libpng16-16 libx11-6; do
  pattern="(^|, )${library//./\\.} \\(>= [0-9]"
  check "Depends names $library with a version" eval '[[ $depends =~ $pattern ]]'
done

# --- Files: where a user finds them, owned by root.
listing=$(dpkg-deb -c "$deb")
while read -r mode path; do
  check "$path ($mode)" eval 'grep -Eq "^$mode root/root +[0-9]+ [0-9-]+ [0-9:]+ \\./$path\$" <<<"$listing"'
done <<'EOF'
-rwxr-xr-x usr/bin/retrace
-rwxr-xr-x usr/bin/retrace-capture
-rw-r--r-- usr/share/man/man1/retrace.1.gz
-rw-r--r-- usr/share/man/man1/retrace-capture.1.gz
-rw-r--r-- usr/share/doc/retrace/README.md
EOF

root=$scratch/root
if ! dpkg-deb -x "$deb" "$root"; then
  echo "FAIL: dpkg-deb -x" >&2
  exit 1
fi
check "README.md is the repository's" cmp -s "$root/usr/share/doc/retrace/README.md" "$source/README.md"

# --- The programs: stripped, and the point cloud behind the end of each.
duck=$source/assets/duck/duck.bin
duck_bytes=$(stat -c %s "$duck")
for program in retrace retrace-capture; do
  file=$root/usr/bin/$program
  check "$program is stripped" eval '! readelf -S "$file" | grep -q "\.symtab"'
  check "$program ends with the point cloud" cmp -s <(tail -c "$duck_bytes" "$file") "$duck"
  check "$program --help runs" eval '"$file" --help >/dev/null'
done

# A staged install (DESTDIR, as package builders use) that strips gets the point clouds too.
staged=$scratch/staged
if DESTDIR=$staged cmake --install "$build" --prefix /usr --strip >"$scratch/install.log" 2>&1; then
  for program in retrace retrace-capture; do
    check "DESTDIR install: $program ends with the point cloud" \
      cmp -s <(tail -c "$duck_bytes" "$staged/usr/bin/$program") "$duck"
  done
else
  cat "$scratch/install.log" >&2
  fail "DESTDIR=... cmake --install --strip"
fi

# The duck scene runs from frame 4308 to 6460 at --time 12:00:00.00; 5000 shows the whole cloud.
frame=5000
capture() {  # capture PROGRAM DIR: one run, frame $frame as raw bytes
  mkdir -p "$2/raw"
  (cd "$2" && "$1" --time 12:00:00.00 --raw raw --select "$frame" --log run.jsonl >stdout 2>stderr)
  echo $? >"$2/rc"
}
capture "$root/usr/bin/retrace-capture" "$scratch/installed"
capture "$build/retrace-capture" "$scratch/built"
raw=raw/$(printf %06d "$frame").raw
for run in installed built; do
  check "$run: exit code 0" [ "$(cat "$scratch/$run/rc")" = 0 ]
  check "$run: nothing on stderr" [ ! -s "$scratch/$run/stderr" ]
  check "$run: frame $frame is one of the duck scene" \
    grep -q "^{\"frame\":$frame,\"tick\":[0-9]*,\"scene\":3," "$scratch/$run/run.jsonl"
  check "$run: frame $frame is 64,768 bytes" [ "$(stat -c %s "$scratch/$run/$raw" 2>/dev/null)" = 64768 ]
  # The credits' last line, with the bell the show writes after its colon.
  check "$run: the credits on standard output" \
    grep -qxF $'minimalistic greetspart:\a error while using brains.' "$scratch/$run/stdout"
done
check "installed and built: the same console text" cmp "$scratch/installed/stdout" "$scratch/built/stdout"
check "installed and built: the same duck frame" cmp "$scratch/installed/$raw" "$scratch/built/$raw"
# Without its point cloud the capture program draws another frame: the comparison above sees a
# lost tail.
strip -o "$scratch/no-tail" "$root/usr/bin/retrace-capture"
capture "$scratch/no-tail" "$scratch/no-tail-run"
check "without the point cloud: the problem is reported" grep -q "point cloud" "$scratch/no-tail-run/stderr"
check "without the point cloud: another duck frame" eval '! cmp -s "$scratch/no-tail-run/$raw" "$scratch/built/$raw"'

# --- Man pages: they render without a warning, and OPTIONS lists every option of --help.
for entry in "retrace --window WxH" "retrace-capture --time HH:MM:SS.hh"; do
  program=${entry%% *} known=${entry#* }
  page=$root/usr/share/man/man1/$program.1.gz
  warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
  check "$program.1: groff gives no warning" [ -z "$warnings" ]
  [ -z "$warnings" ] || echo "$warnings" >&2
  text=$(MANWIDTH=100 man -l "$page" 2>"$scratch/man.err")
  check "$program.1: man -l renders it" [ -n "$text" ]
  check "$program.1: man -l says nothing on stderr" [ ! -s "$scratch/man.err" ]
  for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    check "$program.1: section $heading" grep -q "^$heading\$" <<<"$text"
  done
  check "$program.1: NAME" grep -q "^       $program - [a-z]" <<<"$text"
  options=$(sed -n '/^OPTIONS$/,/^[A-Z]/p' <<<"$text")
  check "$program.1: OPTIONS lists $known" grep -q "^       $known\$" <<<"$options"
  help=$("$root/usr/bin/$program" --help)
  listed=$(grep -Eo '^  --[a-z0-9-]+' <<<"$help" | sed 's/^ *//')
  check "$program --help lists options" [ "$(wc -l <<<"$listed")" -ge 3 ]
  for option in $listed; do
    check "$program.1: OPTIONS lists $option" grep -Eq "^       $option( |\$)" <<<"$options"
  done
done
check "retrace.1: section KEYS" eval 'MANWIDTH=100 man -l "$root/usr/share/man/man1/retrace.1.gz" | grep -q "^KEYS\$"'

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
