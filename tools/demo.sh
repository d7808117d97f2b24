#!/usr/bin/env bash
# Builds the agent and runs it against a broker and a database of its own on loopback, on a
# made-up PBX host: a throwaway mount namespace over /etc, /var, /usr/sbin, /usr/libexec and
# /usr/share holds the host files the agent reads, so nothing on this machine changes.
# It asks the agent a few questions with quorvel-rpc, then follows the agent's log until
# Ctrl-C, when everything it started is stopped.
#
# Usage (as root, on Debian 12): bash tools/demo.sh
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
[ "$(id -u)" -eq 0 ] || { echo "demo: run as root (it mounts and starts servers)" >&2; exit 1; }

bash tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target quorvel-network-agent quorvel-rpc

work=$(mktemp -d /tmp/quorvel-demo-XXXXXX)
state=$work/services
agent_pid=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  bash tests/harness/services.sh stop "$state" --clean >/dev/null 2>&1 || true
  rm -rf "$work"
  echo "demo: stopped"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

echo "demo: starting a broker and a database on loopback (about 30 s)"
bash tests/harness/services.sh start "$state"
set -a
# shellcheck disable=SC1091
. "$state/env"
set +a

# The made-up host: upper layers of the overlays, seen by the agent at the real paths.
for dir in etc var usr/sbin usr/libexec usr/share; do
  mkdir -p "$work/upper/$dir" "$work/work/$dir"
done
mkdir -p "$work/upper/etc/quorvel" "$work/upper/usr/libexec/quorvel"
umask 077
{
  echo "rabbit_user=$QUORVEL_TEST_BROKER_USER"
  echo "rabbit_password=$QUORVEL_TEST_BROKER_PASSWORD"
  echo "rabbit_server=$QUORVEL_TEST_BROKER_HOST:$QUORVEL_TEST_BROKER_PORT"
  echo "ca_certificate=$QUORVEL_TEST_CA"
  echo "client_certificate=$QUORVEL_TEST_CLIENT_CERT"
  echo "client_key=$QUORVEL_TEST_CLIENT_KEY"
  echo "urls=127.0.0.1:9/nothing-listens-here"
} >"$work/upper/etc/quorvel/network-agent.conf"
printf 'mysqlrootpwd=%s\namiadminpwd=demo-admin\n' "$QUORVEL_TEST_MYSQL_PASSWORD" >"$work/upper/etc/quorvel.conf"
printf 'demo-server-key\n' >"$work/upper/etc/quorvel.key"
umask 022
printf '#!/bin/sh\necho "hello from an administrator script, arguments: $*"\n' >"$work/upper/usr/libexec/quorvel/hello"
chmod 755 "$work/upper/usr/libexec/quorvel/hello"
cp build/default/agent/quorvel-network-agent "$work/upper/usr/sbin/quorvel-network-agent"

log=$work/agent.log
unshare -m --propagation private -- /bin/bash -c '
  set -e
  work=$1
  for dir in etc var usr/sbin usr/libexec usr/share; do
    mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$work/upper/$dir,workdir=$work/work/$dir" "/$dir"
  done
  exec /usr/sbin/quorvel-network-agent -debug
' demo "$work" 2>"$log" &
agent_pid=$!

for _ in $(seq 1 60); do
  grep -q ' \[\*\] Awaiting requests' "$log" 2>/dev/null && break
  kill -0 "$agent_pid" 2>/dev/null || { cat "$log"; echo "demo: the agent ended" >&2; exit 1; }
  sleep 0.5
done
cat "$log"
server_id=$(sed -n 's/.* \[\*\] Host: //p' "$log" | head -n 1)

ask() {
  printf '\ndemo: quorvel-rpc "%s"\n' "$1"
  build/default/tools/quorvel-rpc --ca "$QUORVEL_TEST_CA" --cert "$QUORVEL_TEST_CLIENT_CERT" \
    --key "$QUORVEL_TEST_CLIENT_KEY" --host "$QUORVEL_TEST_BROKER_HOST" --port "$QUORVEL_TEST_BROKER_PORT" \
    --user "$QUORVEL_TEST_BROKER_USER" --password-file "$QUORVEL_TEST_BROKER_PASSWORD_FILE" \
    --server-id "$server_id" --timeout 20 "$1" || true
}
ask gettz
ask "cmd hello one two"
ask quorvel-network-agent
ask getdisk\ 1
ask csvgetcpu
ask getalertconfig

printf '\ndemo: the agent keeps running; its log follows (Ctrl-C stops everything)\n\n'
tail -n 0 -f "$log" &
tail_pid=$!
wait "$agent_pid" || true
kill "$tail_pid" 2>/dev/null || true
