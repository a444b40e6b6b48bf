#!/usr/bin/env bash
# man-from-help.sh PROGRAM NAME VERSION EXTRA.roff OUT.1
# Writes OUT.1 and OUT.1.gz: the man page made from "PROGRAM --help" and the hand-written
# sections in EXTRA.roff (see man-from-help.awk). The date is SOURCE_DATE_EPOCH's when set.
set -euo pipefail

if [ $# -ne 5 ]; then
  echo "usage: man-from-help.sh PROGRAM NAME VERSION EXTRA.roff OUT.1" >&2
  exit 2
fi
program=$1 name=$2 version=$3 extra=$4 out=$5
here=$(cd "$(dirname "$0")" && pwd)

help=$(mktemp) page=$(mktemp)
trap 'rm -f "$help" "$page" "$page.gz"' EXIT

if ! "$program" --help >"$help"; then
  echo "man-from-help: $program --help failed" >&2
  exit 1
fi
date=$(date -u ${SOURCE_DATE_EPOCH:+-d "@$SOURCE_DATE_EPOCH"} +%Y-%m-%d)
awk -v name="$name" -v version="$version" -v date="$date" \
  -f "$here/man-from-help.awk" "$extra" "$help" >"$page"
# The page must be one that groff reads without a warning (where groff is there to ask).
if ! command -v groff >/dev/null 2>&1; then :
elif warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) && [ -z "$warnings" ]; then :; else
  echo "man-from-help: groff finds fault with the page for $name:" >&2
  echo "$warnings" >&2
  exit 1
fi
cp "$page" "$out"
gzip -9n <"$page" >"$page.gz" && mv "$page.gz" "$out.gz"
