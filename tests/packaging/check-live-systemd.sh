#!/usr/bin/env bash
# Checks the packages under a live service manager: a Debian 12 root booted with systemd-nspawn,
# loopback only, the test services of tests/harness/services.sh running inside it, and the .debs
# that check-packages.sh built installed with apt-get. From systemctl and journalctl inside the
# container:
#
#   1. the settings template, then each missing host file: the service stays inactive (its
#      ExecCondition failed) and the journal names the reason;
#   2. linking (both host files appear): the path unit starts the agent, which gets ready with
#      its status text and answers gettz;
#   3. its " [!] " lines are at warning priority, its status is in systemctl status;
#   4. an administrator's script run by "cmd" does what the same script does as a plain root
#      service: it installs a package with a setuid file, restarts a service, sets a sysctl, ...,
#      with the same capabilities and mounts;
#   5. frozen with a short WatchdogSec=, the agent is killed and restarted;
#   6. with the broker stopped it exits 1 and is restarted every 10 s, and serves again once the
#      broker is back;
#   7. the second build of check-packages.sh (changed template, higher version) installed over
#      it: no prompt, the settings byte for byte as they were, the service restarted;
#   8. remove keeps the settings, purge removes them.
#
# Usage: tests/packaging/check-live-systemd.sh [--debs DIR] [--keep-going]   (root)
#        tests/packaging/check-live-systemd.sh --make-root    only makes the cached root
#   --keep-going runs the checks after a failed one too (which may then fail as a consequence)
#   and names every failed check at the end; by default the first failure ends the run.
#   DIR (default $QUORVEL_PACKAGE_WORKDIR, else /tmp/quorvel-packages) holds the two .debs and
#   upgrade/ the second build, as check-packages.sh leaves them; they are built by it when missing.
#   Making the root needs the package archive, so tools/run-tests.sh does it with --make-root
#   before it moves into its network namespace.
# The Debian root is made once with mmdebstrap from this machine's apt sources and kept under
# ~/.cache/quorvel-live-root/<key of its package list>; each run boots it with a tmpfs overlay
# (--volatile=overlay), so the cached root never changes.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
debs=${QUORVEL_PACKAGE_WORKDIR:-/tmp/quorvel-packages}
mode=check
keep_going=0
while [ $# -gt 0 ]; do
  case "$1" in
    --debs) [ $# -ge 2 ] || { echo "$0: --debs needs a directory" >&2; exit 2; }; debs=$(realpath "$2"); shift ;;
    --keep-going) keep_going=1 ;;
    --make-root) mode=make-root ;;
    *) echo "usage: $0 [--debs DIR] [--keep-going] | --make-root" >&2; exit 2 ;;
  esac
  shift
done

agent=quorvel-network-agent
unit=$agent.service
settings=/etc/quorvel/network-agent.conf
svc=/var/tmp/quorvel-services   # the test services' state, inside the container
started=$SECONDS

say() { printf '\n==== check-live-systemd: %s (%ds)\n' "$*" $((SECONDS - started)); }
fail() { echo "check-live-systemd: FAILED: $*" >&2; exit 1; }

# ---- the cached root ------------------------------------------------------------------------

# What the container needs: a booting systemd with D-Bus, what the test services run (the
# harness uses python3 and openssl), the agent's runtime libraries and the tools the checks use.
root_packages=(
  systemd systemd-sysv dbus procps iproute2 util-linux python3 openssl ca-certificates
  rabbitmq-server mariadb-server mariadb-client
  libmariadb3 librabbitmq4 libssl3 libcurl4 libsqlite3-0
)
# The Debian units of the test servers would take the harness's ports: masked in the root.
masked_units=(rabbitmq-server.service mariadb.service epmd.service epmd.socket e2scrub_reap.service)
# Raise when the way the root is made changes, so that a new one is made.
root_format=2

cache_base=${HOME:-/root}/.cache/quorvel-live-root
root_key=$(printf '%s\n' "$root_format" "${root_packages[@]}" "${masked_units[@]}" | sha256sum | cut -c1-16)
root=$cache_base/$root_key/root

make_root() {
  [ -f "$cache_base/$root_key/complete" ] && { echo "cached root $root"; return; }
  say "making the Debian 12 root (mmdebstrap)"
  # Roots of other package lists are of no use any more.
  rm -rf "$cache_base"
  mkdir -p "$cache_base/$root_key"
  local sources=() file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] && sources+=("$file")
  done
  [ ${#sources[@]} -gt 0 ] || fail "no apt sources on this machine"
  local include
  include=$(IFS=,; echo "${root_packages[*]}")
  timeout 1200 mmdebstrap --variant=minbase --include="$include" bookworm "$root.tmp" "${sources[@]}" \
    >"$cache_base/$root_key/mmdebstrap.log" 2>&1 \
    || { tail -20 "$cache_base/$root_key/mmdebstrap.log" >&2; fail "mmdebstrap (log: $cache_base/$root_key/mmdebstrap.log)"; }
  local u
  for u in "${masked_units[@]}"; do ln -sf /dev/null "$root.tmp/etc/systemd/system/$u"; done
  # mmdebstrap writes no hosts file; MariaDB's install and the broker look up localhost.
  printf '127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n' >"$root.tmp/etc/hosts"
  mv "$root.tmp" "$root"
  touch "$cache_base/$root_key/complete"
}

# ---- the container --------------------------------------------------------------------------

nspawn_pid=""
leader=""
work=""

check_pid=""

teardown() {
  local status=$?
  if [ -n "$check_pid" ]; then kill -TERM "$check_pid" 2>/dev/null || true; wait "$check_pid" 2>/dev/null || true; fi
  if [ $status -ne 0 ] && [ -n "$leader" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    echo "check-live-systemd: the agent's journal, last lines (priority in brackets):" >&2
    in_ct timeout 10 journalctl -q --no-pager -u "$unit" -n 40 -o json --output-fields=MESSAGE,PRIORITY 2>/dev/null \
      | python3 -c 'import json, sys
for line in sys.stdin:
    e = json.loads(line); print("[%s] %s" % (e.get("PRIORITY"), e.get("MESSAGE")))' >&2 || true
  fi
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # SIGTERM makes systemd-nspawn power the container off; SIGKILL if that takes too long (the
    # kernel then ends every process of the container's PID namespace).
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    local tries=300
    while kill -0 "$nspawn_pid" 2>/dev/null && [ $tries -gt 0 ]; do sleep 0.1; tries=$((tries - 1)); done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      echo "check-live-systemd: the container did not power off in 30 s; killing it" >&2
      kill -KILL "$nspawn_pid" 2>/dev/null || true
    fi
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  if [ $status -ne 0 ] && [ -n "$work" ] && [ -f "$work/console.log" ]; then
    echo "check-live-systemd: the container's console:" >&2
    tail -15 "$work/console.log" >&2
  fi
  [ -z "$work" ] || rm -rf "$work"
  exit $status
}

boot() {
  say "booting the container"
  work=$(mktemp -d /tmp/quorvel-live-XXXXXX)
  # No machined on a host without systemd: --register=no and --keep-unit. --volatile=overlay
  # puts a tmpfs over the cached root.
  systemd-nspawn --quiet --directory="$root" --volatile=overlay --boot --private-network \
    --register=no --keep-unit --machine="quorvel-live-$$" --console=passive \
    --bind-ro="$repo:/src" --bind-ro="$debs:/debs" >"$work/console.log" 2>&1 &
  nspawn_pid=$!
  local tries=300
  while [ -z "$leader" ] && [ $tries -gt 0 ]; do
    kill -0 "$nspawn_pid" 2>/dev/null || fail "systemd-nspawn ended: $(tail -5 "$work/console.log")"
    leader=$(ps -o pid= --ppid "$nspawn_pid" | tr -d ' ' | head -1 || true)
    [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ] || leader=""
    [ -n "$leader" ] || { sleep 0.1; tries=$((tries - 1)); }
  done
  [ -n "$leader" ] || fail "no systemd in the container after 30 s"
  local state
  wait_for 60 "the service manager's socket" in_ct test -S /run/systemd/private \
    || fail "no /run/systemd/private in the container after 60 s"
  state=$(in_ct timeout 60 systemctl is-system-running --wait 2>&1) || true
  [ "$state" = running ] || fail "the container's systemd is '$state', not running: $(in_ct systemctl --failed --no-legend)"
  echo "container init: PID $leader on the host"
}

# in_ct COMMAND...: runs a command inside the container (its namespaces, a clean environment),
# for 5 minutes at most.
in_ct() {
  nsenter --target "$leader" --all -- timeout 300 \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

# harness VALUE: a value of the test services' env file (QUORVEL_TEST_<VALUE>), copied to the
# private $work.
harness() { sed -n "s/^QUORVEL_TEST_$1=//p" "$work/harness.env"; }

# wait_for SECONDS WHAT COMMAND...: true once COMMAND succeeds (tried every 0.5 s), false after
# SECONDS; WHAT only tells the reader what is awaited.
wait_for() {
  local seconds=$1
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.5
  done
  return 0
}

show() { in_ct systemctl show -p "$1" --value "${2:-$unit}"; }
# mark: a journal cursor; since CURSOR [journalctl options]: the unit's lines after it.
mark() {
  local cursor
  cursor=$(in_ct journalctl -q -n 1 -o cat --show-cursor | sed -n 's/^-- cursor: //p')
  [ -n "$cursor" ] || fail "the container's journal gives no cursor"
  echo "$cursor"
}
since() { local cursor=$1; shift; in_ct journalctl -q --no-pager -o cat --after-cursor="$cursor" "$@"; }
unit_since() { local cursor=$1; shift; since "$cursor" -u "$unit" "$@"; }
# unit_at CURSOR PRIORITY: the unit's lines after CURSOR at PRIORITY (0-7) or more urgent. Not
# journalctl -p: together with --after-cursor it finds nothing here (systemd 252).
unit_at() {
  in_ct journalctl -q --no-pager -o json --output-fields=MESSAGE,PRIORITY --after-cursor="$1" -u "$unit" \
    | python3 -c 'import json, sys
for line in sys.stdin:
    entry = json.loads(line)
    if int(entry.get("PRIORITY", 6)) <= int(sys.argv[1]) and isinstance(entry.get("MESSAGE"), str):
        print(entry["MESSAGE"])' "$2"
}
logged() { unit_since "$1" | grep -qF -- "$2"; }

expect_state() {
  local want=$1 seen
  seen="$(show ActiveState)/$(show SubState)/$(show Result)"
  [ "$seen" = "$want" ] || fail "$2: expected $unit $want, saw $seen"
}

# ---- the checks -----------------------------------------------------------------------------

check_install() {
  say "services and packages"
  in_ct bash /src/tests/harness/services.sh start "$svc" >"$work/services.log" 2>&1 \
    || { tail -20 "$work/services.log" >&2; fail "the test services did not start in the container"; }
  in_ct cat "$svc/env" >"$work/harness.env"
  local out
  out=$(in_ct sh -c 'cd /debs && apt-get install -y -q --no-install-recommends ./quorvel-network-agent_*.deb ./quorvel-server_*.deb' </dev/null 2>&1) \
    || { echo "$out"; fail "apt-get install of the .debs"; }
  echo "installed $(in_ct dpkg-query -W -f='${Version}' "$agent")"
  [ "$(show UnitFileState)" = enabled ] || fail "expected $unit enabled, saw $(show UnitFileState)"
  [ "$(show ActiveState $agent.path)" = active ] || fail "expected $agent.path active, saw $(show ActiveState $agent.path)"
}

# check_condition WHAT LINE: starts the service, which its ExecCondition must leave inactive with LINE.
check_condition() {
  local what=$1 line=$2 cursor out
  cursor=$(mark)
  in_ct systemctl start "$unit" || fail "$what: systemctl start failed"
  expect_state inactive/dead/exec-condition "$what"
  out=$(unit_since "$cursor")
  grep -qF -- "$line" <<<"$out" || fail "$what: expected the journal line '$line', saw: $out"
  if grep -qF ' [*] ' <<<"$out"; then fail "$what: the agent ran: $out"; fi
  echo "$what: inactive, journal: $line"
}

check_not_started() {
  say "not started: the template, then each missing host file"
  check_condition "template settings" "$settings still holds the template"
  # The broker settings of the harness, the certificates beside them.
  in_ct sh -c "cp '$(harness CA)' /etc/quorvel/ca.pem && cp '$(harness CLIENT_CERT)' /etc/quorvel/client.pem &&
    cp '$(harness CLIENT_KEY)' /etc/quorvel/client.key && chmod 600 /etc/quorvel/client.key"
  in_ct sh -c "umask 077; cat >>$settings" <<EOF
rabbit_user=$(harness BROKER_USER)
rabbit_password=$(harness BROKER_PASSWORD)
rabbit_server=localhost:$(harness BROKER_PORT)
ca_certificate=/etc/quorvel/ca.pem
client_certificate=/etc/quorvel/client.pem
client_key=/etc/quorvel/client.key
EOF
  # Host files of an old link, written while the path unit does not watch, so that only the
  # start below runs the ExecCondition.
  in_ct systemctl stop $agent.path || echo "(no $agent.path to stop)"
  check_condition "no host files" "not linked yet (no /etc/quorvel.conf and /etc/quorvel.key)"
  write_host_conf
  in_ct touch -d '1 hour ago' /etc/quorvel.conf
  check_condition "no server key" "not linked yet (no /etc/quorvel.key)"
  in_ct rm /etc/quorvel.conf
  in_ct sh -c 'umask 077; echo live-check-key >/etc/quorvel.key && touch -d "1 hour ago" /etc/quorvel.key'
  check_condition "no host settings" "not linked yet (no /etc/quorvel.conf)"
  in_ct rm /etc/quorvel.key
  in_ct systemctl start $agent.path || fail "systemctl start $agent.path"
}

# The host settings as linking writes them, with the harness's database password.
write_host_conf() {
  printf 'mysqlrootpwd=%s\namiadminpwd=admin-secret\n' "$(harness MYSQL_PASSWORD)" | in_ct sh -c 'umask 077; cat >/etc/quorvel.conf'
}

serving() { [ "$(show ActiveState)/$(show SubState)" = active/running ] && show StatusText | grep -q '^Serving queue rpc_'; }

# rpc REQUEST: the agent's reply (quorvel-rpc, as the remote service would ask).
rpc() {
  local server_id
  server_id=$(cat "$work/server-id")
  in_ct quorvel-rpc --ca "$(harness CA)" --cert "$(harness CLIENT_CERT)" --key "$(harness CLIENT_KEY)" \
    --password-file "$(harness BROKER_PASSWORD_FILE)" --timeout 150 --server-id "$server_id" "$1"
}

# Each check runs in a subshell of its own: what a later one needs is kept in files of $work.
check_linking() {
  say "linking starts the agent"
  local cursor out server_id
  cursor=$(mark)
  echo "$cursor" >"$work/linked-cursor"
  # As linking writes them: the host settings, then the server key.
  write_host_conf
  sleep 1
  in_ct sh -c 'umask 077; echo live-check-key >/etc/quorvel.key'
  active() { [ "$(show ActiveState)/$(show SubState)" = active/running ]; }
  wait_for 90 ready active || fail "after linking: expected $unit active/running, saw $(show ActiveState)/$(show SubState); journal: $(unit_since "$cursor" | tail -15)"
  out=$(unit_since "$cursor")
  server_id=$(sed -n 's/.* \[\*\] Host: \([0-9a-f]*\).*/\1/p' <<<"$out" | tail -1)
  [ -n "$server_id" ] || fail "no ' [*] Host: <server id>' line in: $out"
  echo "$server_id" >"$work/server-id"
  grep -qF " [*] Awaiting requests" <<<"$out" || fail "no ' [*] Awaiting requests' line in: $out"
  [ "$(show StatusText)" = "Serving queue rpc_$server_id" ] || fail "expected StatusText 'Serving queue rpc_$server_id', saw '$(show StatusText)'"
  echo "ready: $(show StatusText)"
  out=$(rpc gettz) || fail "quorvel-rpc gettz: $out"
  [[ $out =~ ^-?[0-9]+$ ]] || fail "gettz: expected an offset in seconds, saw '$out'"
  echo "gettz: $out"
}

check_journal_priorities() {
  say "journal priorities and status"
  local cursor out
  cursor=$(mark)
  # A script that fails: the agent logs it as a failure.
  in_ct sh -c 'printf "#!/bin/sh\necho partial\nexit 3\n" >/usr/libexec/quorvel/live-fail && chmod 755 /usr/libexec/quorvel/live-fail'
  out=$(rpc "cmd live-fail") || fail "cmd live-fail: $out"
  warned() { unit_at "$cursor" 4 | grep -qF '[!] '; }
  wait_for 10 "a warning" warned || fail "expected a '[!] ' line at warning priority, saw: $(unit_since "$cursor")"
  echo "warning: $(unit_at "$cursor" 4 | grep -F '[!] ' | head -1)"
  # The lines of the start, at info.
  local linked server_id
  linked=$(cat "$work/linked-cursor")
  server_id=$(cat "$work/server-id")
  if unit_at "$linked" 4 | grep -F ' [*] '; then fail "' [*] ' lines at warning priority"; fi
  unit_since "$linked" | grep -qF ' [*] Awaiting requests' || fail "no ' [*] Awaiting requests' since linking"
  out=$(in_ct systemctl status --no-pager "$unit" 2>&1 || true)
  grep -qF "Status: \"Serving queue rpc_$server_id\"" <<<"$out" || fail "expected systemctl status to show the status text, saw: $out"
  echo "systemctl status: $(grep -F 'Status:' <<<"$out" | sed 's/^ *//')"
}

# The administrator's script: every step prints "<step>: ok" or "<step>: FAILED <what it said>",
# then what the script may do as root (its capability bounding set) and what it sees (the
# mounts, with their options).
admin_script='#!/bin/sh
step() {
  name=$1; shift
  if out=$("$@" 2>&1); then echo "$name: ok"; else echo "$name: FAILED (status $?) $(echo "$out" | tr "\n" " ")"; fi
}
step install-setuid-package dpkg -i /var/tmp/quorvel-live-suid_1.0_all.deb
step setuid-file-installed sh -c "test \"\$(stat -c %a /usr/bin/quorvel-live-id)\" = 4755"
step setuid-honoured sh -c "test \"\$(runuser -u nobody -- /usr/bin/quorvel-live-id -u)\" = 0"
step chmod-setuid sh -c "cp /usr/bin/true /var/tmp/suid-probe && chmod u+s /var/tmp/suid-probe && test -u /var/tmp/suid-probe"
step restart-service systemctl restart quorvel-live-echo.service
step sysctl sysctl -w net.ipv4.ip_forward=1
step namespaces unshare --mount --uts --ipc --net --pid --fork true
step realtime chrt -f 1 true
step packet-socket python3 -c "import socket; socket.socket(socket.AF_PACKET, socket.SOCK_RAW)"
step personality setarch x86_64 -R true
# swapoff reaches the kernel: whatever it answers, it is not killed for the system call.
step swap-syscall sh -c "swapoff /nonexistent-swap 2>/dev/null; test \$? -lt 128"
if [ "${1:-}" = clock ]; then step clock sh -c "date -s @\$(date +%s)"; fi
echo "capabilities: $(sed -n "s/^CapBnd:\t//p" /proc/self/status)"
echo "mounts: $(awk "{ s = \$5 \" \" \$6; for (i = 7; \$i != \"-\"; i++) ; s = s \" \" \$(i+1) \" \" \$(i+3); print s }" /proc/self/mountinfo | sort | md5sum | cut -c1-32)"
'

check_admin_script() {
  say "an administrator's script run by cmd"
  # The tiny package: a copy of id(1), setuid root.
  in_ct sh -c 'set -e; d=/var/tmp/suid-pkg; mkdir -p $d/DEBIAN $d/usr/bin; cp /usr/bin/id $d/usr/bin/quorvel-live-id
    chmod 4755 $d/usr/bin/quorvel-live-id
    printf "Package: quorvel-live-suid\nVersion: 1.0\nArchitecture: all\nMaintainer: Quorvel Packaging <packaging@quorvel.net>\nDescription: setuid file of the live check\n" >$d/DEBIAN/control
    dpkg-deb --root-owner-group -b $d /var/tmp/quorvel-live-suid_1.0_all.deb >/dev/null'
  in_ct sh -c 'printf "[Service]\nType=oneshot\nRemainAfterExit=yes\nExecStart=/bin/true\n" >/etc/systemd/system/quorvel-live-echo.service && systemctl daemon-reload && systemctl start quorvel-live-echo.service'
  printf '%s' "$admin_script" | in_ct sh -c 'cat >/usr/libexec/quorvel/live-admin && chmod 755 /usr/libexec/quorvel/live-admin'
  # date -s only where the container may set the clock: nspawn drops CAP_SYS_TIME (bit 25), and
  # the clock is not namespaced, so where it may, the script sets it to what it is.
  local clock="" init_caps
  init_caps=$(in_ct sed -n 's/^CapBnd:\t//p' /proc/1/status)
  if (( (16#$init_caps >> 25) & 1 )); then clock=clock; else echo "date -s not tried: the container has no CAP_SYS_TIME (systemd-nspawn drops it)"; fi
  local before reply reference
  before=$(show InvocationID quorvel-live-echo.service)
  reply=$(rpc "cmd live-admin${clock:+ $clock}") || fail "cmd live-admin: $reply"
  echo "$reply" | sed 's/^/  cmd: /'
  [ "$(show InvocationID quorvel-live-echo.service)" != "$before" ] || fail "the script run by cmd did not restart quorvel-live-echo.service"
  # The same script as a plain service of the container's systemd, which is what a root shell
  # on the host gets: the reference.
  reference=$(in_ct timeout 150 systemd-run --quiet --wait --pipe --collect /usr/libexec/quorvel/live-admin $clock </dev/null 2>&1) \
    || fail "the reference run of the script: $reference"
  local step
  for step in install-setuid-package setuid-file-installed setuid-honoured chmod-setuid restart-service sysctl; do
    grep -qx "$step: ok" <<<"$reference" || fail "the reference run (a plain service) fails '$step': $reference"
  done
  if ! diff <(echo "$reference") <(echo "$reply") >"$work/admin.diff"; then
    cat "$work/admin.diff" >&2
    fail "the script run by cmd did not do what it does as a plain root service (< plain service, > cmd)"
  fi
  [ "$(in_ct sysctl -n net.ipv4.ip_forward)" = 1 ] || fail "net.ipv4.ip_forward is not 1 after the script"
  [ "$(in_ct stat -c %a /usr/bin/quorvel-live-id)" = 4755 ] || fail "the setuid file is not 4755 after the script"
  echo "cmd ran the script as a plain root service runs it (capabilities $init_caps in the container)"
  in_ct dpkg --purge quorvel-live-suid >/dev/null
}

check_watchdog() {
  say "a frozen agent: watchdog"
  in_ct sh -c "mkdir -p /etc/systemd/system/$unit.d && printf '[Service]\nWatchdogSec=3s\nLimitCORE=0\n' >/etc/systemd/system/$unit.d/live-watchdog.conf && systemctl daemon-reload"
  in_ct systemctl restart "$unit" || fail "restart with WatchdogSec=3s"
  wait_for 60 ready serving || fail "with WatchdogSec=3s: expected serving, saw $(show ActiveState)/$(show SubState)"
  [ "$(show WatchdogUSec)" = 3s ] || fail "expected WatchdogUSec=3s, saw $(show WatchdogUSec)"
  local pid cursor
  pid=$(show MainPID)
  cursor=$(mark)
  in_ct kill -STOP "$pid"
  wait_for 30 "a watchdog timeout" logged "$cursor" "Watchdog timeout" || fail "expected 'Watchdog timeout' within 30 s of SIGSTOP, saw: $(unit_since "$cursor")"
  wait_for 120 "a new agent" sh -c "[ \"\$(nsenter --target $leader --all systemctl show -p MainPID --value $unit)\" != $pid ] && [ \"\$(nsenter --target $leader --all systemctl show -p SubState --value $unit)\" = running ]" \
    || fail "after the watchdog: expected a new main process running, saw MainPID $(show MainPID) $(show ActiveState)/$(show SubState)"
  wait_for 60 ready serving || fail "after the watchdog: not serving: $(show StatusText)"
  echo "frozen PID $pid killed; serving again as PID $(show MainPID)"
  unit_at "$cursor" 4 | grep -E 'Watchdog|status=' | head -3 || true
  in_ct sh -c "rm /etc/systemd/system/$unit.d/live-watchdog.conf && systemctl daemon-reload"
  in_ct systemctl restart "$unit"
  wait_for 60 ready serving || fail "without the watchdog drop-in: not serving"
}

check_broker_loss() {
  say "broker stopped: exit 1, restarted every 10 s"
  [ "$(show RestartUSec)" = 10s ] || fail "expected RestartUSec=10s, saw $(show RestartUSec)"
  local cursor restarts out
  cursor=$(mark)
  restarts=$(show NRestarts)
  in_ct bash /src/tests/harness/services.sh stop-broker "$svc" >>"$work/services.log" 2>&1 || fail "stop-broker"
  wait_for 30 "the exit" logged "$cursor" "status=1/FAILURE" || fail "expected the agent to exit with status 1, saw: $(unit_since "$cursor")"
  # What it told the service manager last stays until the next start.
  local told
  told=$(show StatusText)
  [[ $told == "Broker connection lost: "* ]] || fail "after the exit: expected StatusText 'Broker connection lost: ...', saw '$told'"
  echo "status after the exit: $told"
  # Two more starts, refused while the broker is down, each 10 s after the last.
  wait_for 40 "two restarts" sh -c "[ \$(nsenter --target $leader --all systemctl show -p NRestarts --value $unit) -ge $((restarts + 2)) ]" \
    || fail "expected two restarts while the broker is down, saw NRestarts $(show NRestarts) (was $restarts)"
  out=$(unit_since "$cursor")
  grep -qF "connection closed <nil>" <<<"$out" || fail "expected 'connection closed <nil>', saw: $out"
  [ "$(grep -c 'Scheduled restart job' <<<"$out")" -ge 2 ] || fail "expected 'Scheduled restart job' twice, saw: $out"
  unit_at "$cursor" 3 | grep -qF "connection closed <nil>" || fail "'connection closed <nil>' is not at error priority"
  echo "exited 1; NRestarts $(show NRestarts)"
  # Restarts 10 s apart, from the journal's own time stamps of the starts.
  in_ct journalctl -q -o short-unix --after-cursor="$cursor" -u "$unit" | awk '/Scheduled restart job/ { print $1 }' \
    | awk 'NR > 1 { printf "restart interval: %.1f s\n", $1 - last } { last = $1 }'
  cursor=$(mark)
  in_ct bash /src/tests/harness/services.sh start-broker "$svc" >>"$work/services.log" 2>&1 || fail "start-broker"
  wait_for 90 ready serving || fail "with the broker back: expected serving, saw $(show ActiveState)/$(show SubState) '$(show StatusText)'"
  out=$(rpc gettz) || fail "gettz after the broker came back: $out"
  echo "serving again: $(show StatusText)"
}

check_upgrade() {
  say "upgrade to the second build"
  local before_pid before_id out
  in_ct cat "$settings" >"$work/settings.before"
  before_pid=$(show MainPID)
  before_id=$(show InvocationID)
  local ask=""
  for option in confold confnew confdef confmiss; do ask="$ask -o Dpkg::Options::=--no-force-$option"; done
  out=$(in_ct sh -c "cd /debs/upgrade && apt-get install -y -q --no-install-recommends $ask ./quorvel-network-agent_*.deb" </dev/null 2>&1) \
    || { echo "$out"; fail "apt-get install of the second build"; }
  if grep -i conffile <<<"$out"; then fail "the upgrade spoke of a conffile"; fi
  in_ct grep -qF 'the second build' /usr/share/quorvel-network-agent/network-agent.conf || fail "the upgrade did not bring the changed template"
  in_ct cat "$settings" | cmp - "$work/settings.before" || fail "the upgrade changed $settings"
  [ "$(in_ct stat -c '%a %U:%G' "$settings")" = "600 root:root" ] || fail "the upgrade changed the mode of $settings"
  wait_for 90 ready serving || fail "after the upgrade: not serving: $(show ActiveState)/$(show SubState)"
  [ "$(show InvocationID)" != "$before_id" ] && [ "$(show MainPID)" != "$before_pid" ] \
    || fail "the upgrade did not restart the service (MainPID $before_pid, still $(show MainPID))"
  echo "upgraded to $(in_ct dpkg-query -W -f='${Version}' "$agent"): settings unchanged, restarted (PID $before_pid -> $(show MainPID))"
}

check_remove_purge() {
  say "remove and purge"
  local out
  out=$(in_ct apt-get remove -y -q "$agent" quorvel-server </dev/null 2>&1) || { echo "$out"; fail "apt-get remove"; }
  in_ct test -f "$settings" || fail "remove did not keep $settings"
  in_ct grep -q '^rabbit_server=localhost' "$settings" || fail "remove changed $settings"
  [ "$(show ActiveState)" = inactive ] || fail "after remove: expected $unit inactive, saw $(show ActiveState)"
  out=$(in_ct apt-get purge -y -q "$agent" </dev/null 2>&1) || { echo "$out"; fail "apt-get purge"; }
  if in_ct test -e "$settings"; then fail "purge left $settings"; fi
  if in_ct test -e /var/lib/quorvel; then fail "purge left /var/lib/quorvel"; fi
  in_ct test -f /etc/quorvel.conf || fail "purge removed the host files"
  echo "remove kept the settings, purge removed them"
}

# ---- main -----------------------------------------------------------------------------------

[ "$(id -u)" -eq 0 ] || fail "needs root (systemd-nspawn)"
for tool in mmdebstrap systemd-nspawn nsenter; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run tools/install-deps.sh"
done
if [ $mode = make-root ]; then
  make_root
  exit 0
fi
if ! ls "$debs"/quorvel-network-agent_*.deb "$debs"/quorvel-server_*.deb "$debs"/upgrade/quorvel-network-agent_*.deb >/dev/null 2>&1; then
  say "no packages in $debs: building them (check-packages.sh)"
  QUORVEL_PACKAGE_WORKDIR=$debs bash "$here/check-packages.sh"
fi

trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
make_root
boot
touch "$work/server-id" "$work/linked-cursor"
failed=()
for check in check_install check_not_started check_linking check_journal_priorities check_admin_script \
             check_watchdog check_broker_loss check_upgrade check_remove_purge; do
  # In the background and waited for, so that a signal reaches the traps at once.
  set +e
  ( set -e; "$check" ) &
  check_pid=$!
  wait "$check_pid"
  status=$?
  check_pid=""
  set -e
  if [ $status -ne 0 ]; then
    failed+=("$check")
    [ $keep_going -eq 1 ] || fail "$check"
  fi
done
[ ${#failed[@]} -eq 0 ] || fail "${#failed[@]} checks: ${failed[*]}"
say "all live systemd checks passed"
