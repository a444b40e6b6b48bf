#!/usr/bin/env bash
# package_test.sh BUILD_DIR SOURCE_DIR VERSION      (VERSION: the package's, as 0.1-1)
# Makes the Debian package through the build's "package" target, unpacks it into a scratch root
# and checks what a user gets: the control fields, the files, both programs with the point cloud
# behind their end (the console text and a frame of the duck scene against the build tree's
# capture program), the man pages, the menu entry with its icons, the AppStream metainfo, the
# copyright and changelog; desktop-file-validate, appstreamcli and lintian have their say.
set -uo pipefail

build=$(cd "$1" && pwd) source=$(cd "$2" && pwd) version=$3
upstream=${version%-*}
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
check "Homepage: the project's" [ "$(field Homepage)" = https://c-seed-c9ee3f2b.example/retrace/ ]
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
-rw-r--r-- usr/share/doc/retrace/copyright
-rw-r--r-- usr/share/doc/retrace/changelog.Debian.gz
-rw-r--r-- usr/share/applications/retrace.desktop
-rw-r--r-- usr/share/metainfo/example.c_seed_c9ee3f2b.retrace.metainfo.xml
-rw-r--r-- usr/share/lintian/overrides/retrace
-rw-r--r-- usr/share/icons/hicolor/16x16/apps/retrace.png
-rw-r--r-- usr/share/icons/hicolor/24x24/apps/retrace.png
-rw-r--r-- usr/share/icons/hicolor/32x32/apps/retrace.png
-rw-r--r-- usr/share/icons/hicolor/48x48/apps/retrace.png
-rw-r--r-- usr/share/icons/hicolor/64x64/apps/retrace.png
-rw-r--r-- usr/share/icons/hicolor/128x128/apps/retrace.png
-rw-r--r-- usr/share/icons/hicolor/256x256/apps/retrace.png
-rw-r--r-- usr/share/icons/hicolor/512x512/apps/retrace.png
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

# --- The menu entry and its icon.
share=$root/usr/share
desktop=$share/applications/retrace.desktop
entry() { sed -n "s/^$1=//p" "$desktop"; }
check "desktop-file-validate retrace.desktop" eval 'desktop-file-validate "$desktop" >"$scratch/desktop.out" 2>&1 && [ ! -s "$scratch/desktop.out" ]'
cat "$scratch/desktop.out"
check "the entry starts retrace, which the package holds" eval '[ "$(entry Exec)" = retrace ] && [ -x "$root/usr/bin/retrace" ]'
check "the entry is an application in a main category" eval '[ "$(entry Type)" = Application ] && grep -q "^Categories=AudioVideo;" "$desktop"'
check "the entry has a name, a comment and keywords" eval '[ -n "$(entry Name)" ] && [ -n "$(entry Comment)" ] && [ -n "$(entry Keywords)" ]'
check "the entry's icon is retrace" [ "$(entry Icon)" = retrace ]
for size in 16 24 32 48 64 128 256 512; do
  icon=$share/icons/hicolor/${size}x${size}/apps/retrace.png
  check "icon ${size}x${size}: a $size x $size RGBA PNG" \
    eval 'file -b "$icon" | grep -q "^PNG image data, $size x $size, 8-bit/color RGBA, non-interlaced"'
  check "icon ${size}x${size}: the builder's" cmp -s "$icon" "$build/icons/retrace-$size.png"
done

# --- What software centres read.
metainfo=$share/metainfo/example.c_seed_c9ee3f2b.retrace.metainfo.xml
appstreamcli validate-tree --pedantic --no-net "$root/usr" >"$scratch/appstream.out" 2>&1
appstream_rc=$?
cat "$scratch/appstream.out"
check "appstreamcli validate-tree --pedantic: passes" [ "$appstream_rc" = 0 ]
check "appstreamcli: no error and no warning" eval '! grep -Eq "^ *[EW]: " "$scratch/appstream.out"'
tag() { grep -o "<$1[^>]*>[^<]*</$1>" "$metainfo" | sed 's/<[^>]*>//g'; }
check "metainfo: its id is its file's name" [ "$(tag id)" = example.c_seed_c9ee3f2b.retrace ]
check "metainfo: it launches retrace.desktop" [ "$(tag launchable)" = retrace.desktop ]
check "metainfo: the MIT licence" [ "$(tag project_license)" = MIT ]
check "metainfo: a content rating" grep -q '<content_rating type="oars-1.1"' "$metainfo"
release=$(grep -o '<release version="[^"]*" date="[^"]*"' "$metainfo")
release_date=$(sed 's/.* date="\([^"]*\)"/\1/' <<<"$release")
check "metainfo: release $upstream" grep -q "^<release version=\"$upstream\" " <<<"$release"
captions=$(tag caption | wc -l)
check "metainfo: four screenshots, each with a caption" eval '[ "$(grep -Ec "<screenshot( |>)" "$metainfo")" = 4 ] && [ "$captions" = 4 ]'
# Its screenshots are pictures of the show, made by the build's "screenshots" target.
if cmake --build "$build" --target screenshots >"$scratch/screenshots.log" 2>&1; then
  while read -r width height url; do
    name=${url##*/}
    check "screenshot $name: https" grep -q '^https://' <<<"$url"
    check "screenshot $name: made, $width x $height" \
      eval 'file -b "$build/screenshots/$name" | grep -q "^PNG image data, $width x $height,"'
  done < <(sed -n 's/.*<image type="source" width="\([0-9]*\)" height="\([0-9]*\)">\([^<]*\)<.*/\1 \2 \3/p' "$metainfo")
else
  cat "$scratch/screenshots.log" >&2
  fail "cmake --build --target screenshots"
fi

# --- Copyright and changelog, as Debian's tools read them.
copyright=$root/usr/share/doc/retrace/copyright
check "copyright: machine-readable" \
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright"
check "copyright: the project's files under Expat (MIT)" \
  eval 'sed -n "/^Files: \*\$/,/^\$/p" "$copyright" | grep -qx "License: Expat"'
# The Expat paragraph holds LICENSE from its copyright line on, one space in, "." for blank lines.
check "copyright: the licence text is LICENSE's" \
  cmp -s <(awk 'BEGIN { RS = "" } /^License: Expat\n/' "$copyright" | sed -e '1d' -e 's/^ //' -e 's/^\.$//') \
         <(sed -n '3,$p' "$source/LICENSE")
for entry in "SDL 2:zlib/libpng" "libopenmpt:BSD-3-clause" "libpng:libpng" "zlib:Zlib"; do
  library=${entry%%:*} licence=${entry#*:}
  check "copyright: names $library" grep -q "^  $library " "$copyright"
  check "copyright: the $licence licence in full" \
    eval '[ "$(awk -v head="License: $licence" '"'"'BEGIN { RS = "" } index($0, head "\n") == 1'"'"' "$copyright" | wc -l)" -ge 10 ]'
done
changelog=$root/usr/share/doc/retrace/changelog.Debian.gz
check "changelog: compressed with gzip -9n" eval 'gzip -t "$changelog" && [ "$(od -An -tu1 -j8 -N1 "$changelog" | tr -d " ")" = 2 ] && [ "$(od -An -tu4 -j4 -N4 "$changelog" | tr -d " ")" = 0 ]'
zcat "$changelog" >"$scratch/changelog"
check "changelog: version $version" [ "$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)" = "$version" ]
check "changelog: source retrace" [ "$(dpkg-parsechangelog -l "$scratch/changelog" -S Source)" = retrace ]
check "changelog: dated as the metainfo's release ($release_date)" \
  [ "$(date -u -d "$(dpkg-parsechangelog -l "$scratch/changelog" -S Date)" +%F)" = "$release_date" ]

# --- lintian: no error and no warning (pedantic and experimental tags included).
lintian --pedantic --display-experimental "$deb" >"$scratch/lintian.out" 2>"$scratch/lintian.err"
cat "$scratch/lintian.out"
check "lintian: no error and no warning" eval '! grep -Eq "^[EW]: " "$scratch/lintian.out"'
check "lintian: it ran" eval '! grep -qv "running with root privileges" "$scratch/lintian.err"'

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
