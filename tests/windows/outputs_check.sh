#!/usr/bin/env bash
# The Windows capture's outputs under wine, case by case: an existing file is replaced whole
# (MoveFileExW), NUL is written directly (by two outputs at once), a name with letters beyond
# ASCII works; one file named twice in different case, a folder or a missing folder is refused
# with code 2 before the run; no temporary file is left anywhere.
#   outputs_check.sh WINE_RUN PREFIX CAPTURE_EXE LINUX_CAPTURE
set -euo pipefail
wine_run=$1 prefix=$2 exe=$3 linux=$4
scratch=$(mktemp -d "${TMPDIR:-/tmp}/retrace-wine-outputs.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
failed=0
run() {  # expected-code name args...: runs the capture in $scratch/w
  local expected=$1 name=$2 status=0
  shift 2
  (cd "$scratch/w" && "$wine_run" "$prefix" "$exe" --time 12:00:00.00 --seconds 1 "$@" >/dev/null 2>"$scratch/err") || status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "$name: exit code $status, expected $expected: $(cat "$scratch/err")" >&2
    failed=1
  fi
}
mkdir -p "$scratch/w/folder"
"$linux" --time 12:00:00.00 --seconds 1 --wav "$scratch/linux.wav" --log "$scratch/linux.jsonl" >/dev/null

printf 'an older file, longer than nothing\n' >"$scratch/w/old.wav"
run 0 "replaces an existing file" --wav "$(windows_path "$scratch/w/old.wav")"
cmp -s "$scratch/w/old.wav" "$scratch/linux.wav" || { echo "the existing file was not replaced by the run's WAV" >&2; failed=1; }
run 0 "NUL is written directly" --wav NUL --log NUL
run 0 "a name beyond ASCII" --log "$(windows_path "$scratch/w/Käyttäjä ÄÖ.jsonl")"
cmp -s "$scratch/w/Käyttäjä ÄÖ.jsonl" "$scratch/linux.jsonl" || { echo "the UTF-8 name was not written as given" >&2; failed=1; }
run 2 "one file under two spellings is refused" --wav "$(windows_path "$scratch/w/same.wav")" \
  --log "$(windows_path "$scratch/w/SAME.WAV")"
grep -q 'name one file' "$scratch/err" || { echo "one file twice: $(cat "$scratch/err")" >&2; failed=1; }
run 2 "a folder is refused" --wav "$(windows_path "$scratch/w/folder")"
run 2 "a missing folder is refused" --wav "$(windows_path "$scratch/w/missing/x.wav")"
grep -q 'no such folder' "$scratch/err" || { echo "a missing folder: $(cat "$scratch/err")" >&2; failed=1; }
left=$(find "$scratch/w" -name '*.part' | wc -l)
[ "$left" -eq 0 ] || { echo "$left temporary files left" >&2; failed=1; }
[ "$failed" -eq 0 ] && echo "outputs: 7 cases as expected"
exit "$failed"
