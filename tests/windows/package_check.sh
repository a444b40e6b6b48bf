#!/usr/bin/env bash
# The Windows zip: made by the package target, it holds exactly both programs, README.txt and
# the licences; the programs are stripped, import only system DLLs, and carry the point cloud
# (frame 5000, in the duck scene, from the unpacked retrace-capture.exe under wine equals the
# Linux build's).
#   package_check.sh BUILD_DIR VERSION WINE_RUN PREFIX LINUX_CAPTURE DUCK
set -euo pipefail
build=$1 version=$2 wine_run=$3 prefix=$4 linux=$5 duck=$6
cmake --build "$build" --target package >/dev/null
zip=$build/retrace-$version-win64.zip
[ -f "$zip" ] || { echo "no $zip" >&2; exit 1; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/retrace-zip.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "$*" >&2; failed=1; }

unzip -q "$zip" -d "$scratch"
top=$scratch/retrace-$version-win64
expected="README.txt
licences/SDL2.txt
licences/gcc-runtime.txt
licences/libopenmpt.txt
licences/libpng.txt
licences/mingw-w64.txt
licences/zlib.txt
retrace-capture.exe
retrace.exe"
[ -f "$(dirname "$0")/../../LICENSE" ] && expected=$(printf '%s\nLICENSE.txt' "$expected")
actual=$(cd "$top" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[ "$actual" = "$(LC_ALL=C sort <<<"$expected")" ] || fail "the zip holds:
$actual"
grep -q $'\r$' "$top/README.txt" || fail "README.txt has no Windows line ends"

for program in retrace.exe retrace-capture.exe; do
  file=$top/$program
  symbols=$(x86_64-w64-mingw32-objdump -t "$file" 2>/dev/null || true)
  if grep -q '^\[ *[0-9]' <<<"$symbols"; then fail "$program is not stripped"; fi
  size=$(stat -c %s "$duck")
  cmp -s <(tail -c "$size" "$file") "$duck" || fail "$program does not end with the point cloud"
  # Only the system's own DLLs.
  dlls=$(x86_64-w64-mingw32-objdump -p "$file" | awk '/DLL Name/ { print toupper($3) }')
  for dll in $dlls; do
    case $dll in
      KERNEL32.DLL|USER32.DLL|GDI32.DLL|WINMM.DLL|IMM32.DLL|OLE32.DLL|OLEAUT32.DLL|VERSION.DLL|SETUPAPI.DLL|\
      SHELL32.DLL|ADVAPI32.DLL|MSVCRT.DLL) ;;
      *) fail "$program imports $dll" ;;
    esac
  done
done
headers=$(x86_64-w64-mingw32-objdump -p "$top/retrace.exe")
grep -q 'Subsystem.*(Windows GUI)' <<<"$headers" || fail "retrace.exe is not a GUI program"

mkdir -p "$scratch/linux" "$scratch/windows"
"$linux" --time 12:00:00.00 --select 5000 --raw "$scratch/linux" >/dev/null
w=$scratch/windows
"$wine_run" "$prefix" "$top/retrace-capture.exe" --time 12:00:00.00 --select 5000 --raw "Z:${w//\//\\}" >/dev/null
[ -f "$scratch/linux/005000.raw" ] || fail "the Linux capture wrote no frame 5000: $(ls "$scratch/linux")"
diff -r "$scratch/linux" "$w" >/dev/null || fail "frame 5000 of the unpacked retrace-capture.exe differs from Linux's"
[ "$failed" -eq 0 ] && echo "zip: $(stat -c %s "$zip") bytes; $(echo "$actual" | wc -l) files; frame 5000 equal"
exit "$failed"
