#!/usr/bin/env bash
# Runs every benchmark built beside this script, one after the other.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
status=0
for b in "$here"/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || status=1
  echo
done
exit $status
