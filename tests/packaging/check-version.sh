#!/usr/bin/env bash
# Both programs print "<name> <version>" for -version and --version, with nothing on standard
# error and exit status 0, before they read any file; the version is CMake's project version,
# and debian/changelog names the same one.
#
# Usage: check-version.sh VERSION AGENT SERVER
set -euo pipefail
version=$1
agent=$2
server=$3
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

failed=0
check() {  # binary name option
  local out err status=0
  err=$(mktemp)
  out=$(cd / && env -i "$1" "$3" 2>"$err") || status=$?
  if [ "$status" != 0 ] || [ "$out" != "$2 $version" ] || [ -s "$err" ]; then
    echo "FAILED: $1 $3: status $status, output '$out', standard error '$(cat "$err")'" >&2
    failed=1
  else
    echo "ok: $1 $3: $out"
  fi
  rm -f "$err"
}
for option in -version --version; do
  check "$agent" quorvel-network-agent "$option"
  check "$server" quorvel-server "$option"
done

changelog=$(sed -n '1s/^[^(]*(\([^)-]*\).*/\1/p' "$repo/debian/changelog")
if [ "$changelog" != "$version" ]; then
  echo "FAILED: debian/changelog names version '$changelog', CMakeLists.txt '$version'" >&2
  failed=1
fi
exit "$failed"
