#!/usr/bin/env bash
# Builds the agent and runs it against a broker and a database of its own on loopback, on a
# made-up PBX host: a throwaway mount namespace over /etc, /var, /run, /usr/sbin, /usr/libexec
# and /usr/share holds the host files the agent reads and the Asterisk stand-in
# (tests/standins/asterisk), so nothing on this machine changes. The demo database holds two
# outbound routes and six calls of the last minutes on the international one, above the
# threshold the demo's alert configuration sets: the first alarm cycle (30 s after the start)
# raises a traffic alarm and blocks the route's trunks.
#
# It asks the agent a few questions with quorvel-rpc, prints a quorvel-rpc command line to try
# from another terminal (and tries it), waits for the alarm and the block, says how long each
# step took, then follows the agent's log until Ctrl-C, when everything it started is stopped.
#
# Servers already on this machine are left alone: the broker, the database and the broker's
# Erlang distribution take the first free ports from 5671, 3306 and 25672 upward, and the
# agent runs in a network namespace of its own, where it finds the database at 127.0.0.1:3306
# (its only address for it) and the broker at localhost, both through socat relays over Unix
# sockets to the demo's servers.
#
# Usage (as root, on Debian 12): bash tools/demo.sh
# Environment: QUORVEL_DEMO_NO_FOLLOW=1 ends the demo (and stops what it started) once the
# alarm has shown, instead of following the log: for scripts and tests.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
[ "$(id -u)" -eq 0 ] || { echo "demo: run as root (it mounts and starts servers)" >&2; exit 1; }
follow=1
[ "${QUORVEL_DEMO_NO_FOLLOW:-}" = 1 ] && follow=0

started=$SECONDS
bash tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target quorvel-network-agent quorvel-rpc quorvelctl
built=$SECONDS

work=$(mktemp -d /tmp/quorvel-demo-XXXXXX)
state=$work/services
# Everything the demo starts, by PID file; stopped by those PIDs only.
pidfiles=(agent events relay-broker relay-db-in relay-broker-in tail)
stop_pid() {
  local file=$work/$1.pid pid
  [ -s "$file" ] || return 0
  pid=$(<"$file")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$file"
}
cleanup() {
  trap - EXIT INT TERM
  local name
  for name in "${pidfiles[@]}"; do stop_pid "$name"; done
  bash tests/harness/services.sh stop "$state" --clean >/dev/null 2>&1 || true
  rm -rf "$work"
  echo "demo: stopped"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# The first port from $1 upward on which nothing listens, on any address.
free_port() {
  local port=$1
  while [ -n "$(ss -ltnH "sport = :$port" 2>/dev/null)" ]; do port=$((port + 1)); done
  echo "$port"
}
broker_port=$(free_port 5671)
mysql_port=$(free_port 3306)
dist_port=$(free_port 25672)

echo "demo: starting a broker on 127.0.0.1:$broker_port and a database on 127.0.0.1:$mysql_port (about 30 s)"
QUORVEL_SERVICES_BROKER_PORT=$broker_port QUORVEL_SERVICES_MYSQL_PORT=$mysql_port \
  QUORVEL_SERVICES_DIST_PORT=$dist_port bash tests/harness/services.sh start "$state"
set -a
# shellcheck disable=SC1091
. "$state/env"
set +a
services_up=$SECONDS

# Six calls to an international number in the last minutes: the route "international" (dial
# pattern 011.) carries them through trunks 1 and 2.
calls=""
for minutes in 2 4 6 8 10 12; do
  calls+="${calls:+,}(NOW() - INTERVAL $minutes MINUTE, '201', '0114416329600$minutes', 'ANSWERED')"
done
mariadb --defaults-file="$QUORVEL_TEST_MYSQL_CLIENT_CNF" asteriskcdrdb \
  -e "INSERT INTO cdr (calldate, src, dst, disposition) VALUES $calls"

# The made-up host: upper layers of the overlays, seen by the agent at the real paths.
for dir in etc var run usr/sbin usr/libexec usr/share; do
  mkdir -p "$work/upper/$dir" "$work/work/$dir"
done
mkdir -p "$work/upper/etc/quorvel" "$work/upper/usr/libexec/quorvel" "$work/upper/usr/share/quorvel-test"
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
# The alert configuration: the international route alarms above 3 calls in 60 minutes and then
# blocks its trunks for an hour. The agent adds the partitions, the other route and the office
# hours (all day, every day) at its start.
printf '%s\n' '{"email":"admin@demo.example","Processes":[{"process":"asterisk","enabled":true}],"Routes":[{"route":"international","open_threshold":3,"closed_threshold":3,"last_minutes":60,"block":1,"enabled":true}],"Backup":{"enabled":false,"dayofweek":1,"minuteofday":60,"components":"as_db,as_config_files,as_sounds,as_dahdi,as_mohmp3"},"weblogin":false}' \
  >"$work/upper/etc/quorvel_network_agent.json.conf"
printf '#!/bin/sh\necho "hello from an administrator script, arguments: $*"\n' >"$work/upper/usr/libexec/quorvel/hello"
chmod 755 "$work/upper/usr/libexec/quorvel/hello"
cp build/default/agent/quorvel-network-agent "$work/upper/usr/sbin/quorvel-network-agent"
# The Asterisk CLI stand-in answers from the test samples, which it also keeps its state beside.
cp tests/standins/asterisk "$work/upper/usr/sbin/asterisk"
cp -r tests/fixtures/asterisk "$work/upper/usr/share/quorvel-test/asterisk"
globals=$work/upper/usr/share/quorvel-test/asterisk/globals.state

# The broker relay's outer end: a Unix socket in the work directory to the demo's broker.
socat "UNIX-LISTEN:$work/broker.sock,fork,mode=600" "TCP:127.0.0.1:$broker_port" &
echo $! >"$work/relay-broker.pid"

log=$work/agent.log
unshare -m -n --propagation private -- /bin/bash -c '
  set -e
  work=$1 db_socket=$2 broker_port=$3
  ip link set lo up
  for dir in etc var run usr/sbin usr/libexec usr/share; do
    mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$work/upper/$dir,workdir=$work/work/$dir" "/$dir"
  done
  socat TCP-LISTEN:3306,bind=127.0.0.1,reuseaddr,fork "UNIX-CONNECT:$db_socket" &
  echo $! >"$work/relay-db-in.pid"
  socat "TCP-LISTEN:$broker_port,bind=127.0.0.1,reuseaddr,fork" "UNIX-CONNECT:$work/broker.sock" &
  echo $! >"$work/relay-broker-in.pid"
  for _ in $(seq 1 50); do
    [ -n "$(ss -ltnH "sport = :3306")" ] && [ -n "$(ss -ltnH "sport = :$broker_port")" ] && break
    sleep 0.1
  done
  exec /usr/sbin/quorvel-network-agent -debug
' demo "$work" "$QUORVEL_TEST_MYSQL_SOCKET" "$broker_port" 2>"$log" &
echo $! >"$work/agent.pid"
agent_pid=$(<"$work/agent.pid")

for _ in $(seq 1 60); do
  grep -q ' \[\*\] Awaiting requests' "$log" 2>/dev/null && break
  kill -0 "$agent_pid" 2>/dev/null || { cat "$log"; echo "demo: the agent ended" >&2; exit 1; }
  sleep 0.5
done
grep -q ' \[\*\] Awaiting requests' "$log" || { cat "$log"; echo "demo: the agent did not get ready" >&2; exit 1; }
agent_up=$SECONDS
cat "$log"
server_id=$(sed -n 's/.* \[\*\] Host: //p' "$log" | head -n 1)

rpc=(build/default/tools/quorvel-rpc --ca "$QUORVEL_TEST_CA" --cert "$QUORVEL_TEST_CLIENT_CERT"
     --key "$QUORVEL_TEST_CLIENT_KEY" --host "$QUORVEL_TEST_BROKER_HOST" --port "$QUORVEL_TEST_BROKER_PORT"
     --user "$QUORVEL_TEST_BROKER_USER" --password-file "$QUORVEL_TEST_BROKER_PASSWORD_FILE")

# The alarms the agent publishes, from now on.
"${rpc[@]}" --events 20 --timeout 120 >"$work/events.txt" 2>"$work/events.err" &
echo $! >"$work/events.pid"

ask() {
  printf '\ndemo: quorvel-rpc "%s"\n' "$1"
  "${rpc[@]}" --server-id "$server_id" --timeout 20 "$1" || true
}
ask gettz
ask "cmd hello one two"
ask quorvel-network-agent
ask getdisk\ 1
ask csvgetcpu
ask getbackupconfig
ask getalertconfig

line=("$(pwd)/${rpc[0]}" "${rpc[@]:1}" --server-id "$server_id" getalertconfig)
printf '\ndemo: try it yourself from another terminal while the demo runs (any request of quorvel-network-agent(8) in place of getalertconfig):\n\n'
printf '%q ' "${line[@]}"
printf '\n\ndemo: trying that line:\n'
bash -c "$(printf '%q ' "${line[@]}")" || { echo "demo: the line above failed" >&2; exit 1; }
tried=$SECONDS

printf '\ndemo: waiting for the first alarm cycle (30 s after the start): 6 calls on the international route, above its threshold of 3\n'
for _ in $(seq 1 120); do
  grep -q '"type":"traffic"' "$work/events.txt" && grep -qx 'OUTMAXCHANS_1=0' "$globals" 2>/dev/null &&
    grep -qx 'OUTMAXCHANS_2=0' "$globals" && break
  kill -0 "$agent_pid" 2>/dev/null || { cat "$log"; echo "demo: the agent ended" >&2; exit 1; }
  sleep 0.5
done
alarmed=$SECONDS
echo "demo: the alarms published on logs_topic:"
sed 's/^/  /' "$work/events.txt"
echo "demo: the route guard's lines in the log:"
grep -E ' \[\*\] (Disabling|Re enabling) trunk| \[=\] | \[!\] (Route .* blocked|Alarm raised)' "$log" | sed 's/^/  /' || true
echo "demo: the trunk limits the agent set in the Asterisk stand-in (OUTMAXCHANS_<trunk>=0 blocks the trunk for an hour):"
sed 's/^/  /' "$globals" 2>/dev/null || echo "  (none)"
grep -q '"type":"traffic"' "$work/events.txt" && grep -qx 'OUTMAXCHANS_2=0' "$globals" 2>/dev/null \
  || { echo "demo: no traffic alarm or no block within 60 s" >&2; exit 1; }
# quorvelctl asks the agent on its socket, which lives in the agent's mount namespace (its /run).
printf '\ndemo: quorvelctl blocks (run in the agent'"'"'s mount namespace, where its socket is):\n'
nsenter -t "$agent_pid" -m -- "$(pwd)/build/default/agent/control/quorvelctl" blocks | sed 's/^/  /' || true

printf '\ndemo: ready after %d s: build %d s, broker and database %d s, agent %d s, requests %d s, first alarm cycle %d s\n' \
  $((alarmed - started)) $((built - started)) $((services_up - built)) $((agent_up - services_up)) \
  $((tried - agent_up)) $((alarmed - tried))
if [ "$follow" = 0 ]; then
  exit 0
fi
printf '\ndemo: the agent keeps running; its log follows (Ctrl-C stops everything)\n\n'
tail -n 0 -f "$log" &
echo $! >"$work/tail.pid"
wait "$agent_pid" || true
