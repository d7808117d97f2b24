#!/usr/bin/env bash
# Fails when one of the given programs names libcurl or SQLite among its NEEDED libraries.
# Both are opened at run time where they are used (common/shared_library.h): linked, libcurl
# alone would map 27 more shared objects, about 2.1 MB, in the agent for its whole life.
#
# Usage: tests/packaging/check-needed.sh PROGRAM...
set -euo pipefail

command -v readelf >/dev/null || { echo "check-needed: readelf is missing (binutils)" >&2; exit 1; }
status=0
for program in "$@"; do
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
  if [ -z "$needed" ]; then
    echo "check-needed: $program: no NEEDED entries found" >&2
    status=1
  elif linked=$(grep -E '^lib(curl|sqlite3)' <<<"$needed"); then
    echo "check-needed: $program links $(tr '\n' ' ' <<<"$linked")(these are opened at run time)" >&2
    status=1
  fi
done
exit $status
