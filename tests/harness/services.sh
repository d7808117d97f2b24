#!/usr/bin/env bash
# The servers that the end-to-end tests run against, all on loopback and all kept in one state
# directory:
#   - a throwaway CA with a server certificate for "localhost" (DNS name only, so a client that
#     connects to 127.0.0.1 and checks the host name must refuse it) and a client certificate whose
#     key is in PKCS #1 form, plus an unrelated "rogue" CA with its own client certificate;
#   - epmd on 127.0.0.1, owned by us so that we know its PID;
#   - RabbitMQ with TLS listeners on 127.0.0.1:5671 and, for tests of a broker name with several
#     addresses, 127.0.1.2:5671 and 127.0.1.3:5671; peer certificates required and verified,
#     one user with a random password holding every right on vhost "/", a second user with the
#     same password that may publish only to `logs_topic` (so the broker closes its channel when
#     it publishes a reply; used by nothing but the test of that case), and no guest;
#   - MariaDB on 127.0.0.1:3306 with a random root password and the PBX schema loaded.
#
# Usage: services.sh start|stop|stop-broker|start-broker|stop-mysql|start-mysql|status <statedir>
#        services.sh freeze-broker|thaw-broker|freeze-mysql|thaw-mysql <statedir>
#        services.sh stop <statedir> --clean     also removes the state directory
#
# `start` writes <statedir>/env (KEY=VALUE lines that tests read through QUORVEL_TEST_ENV) and
# <statedir>/rabbitmqctl, a wrapper that runs rabbitmqctl against this broker. Starting is
# idempotent: what runs already is left alone, what exists already (certificates, data
# directories, passwords) is reused, and a server left frozen is thawed. Freezing (SIGSTOP) leaves a
# server's sockets open and silent, as a hung host would. Servers are started in their own sessions with their output in
# log files, so that they outlive this script and hold no pipe of its caller open. Everything is
# stopped by the PID we recorded, never by name.
#
# The broker needs 5 to 9 s to boot; MariaDB is installed and configured while it boots.
set -euo pipefail

usage() {
  echo "usage: $0 start|stop|stop-broker|start-broker|stop-mysql|start-mysql|freeze-broker|thaw-broker|freeze-mysql|thaw-mysql|status <statedir> [--clean]" >&2
  exit 2
}

[ $# -ge 2 ] || usage
command=$1
state=$(realpath -m "$2")
clean=${3:-}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
schema=$repo/tests/fixtures/pbx-schema.sql

broker_port=5671
mysql_port=3306
broker_user=quorvel
noreply_user=quorvel-noreply
rmq_bin=/usr/lib/rabbitmq/bin

certs=$state/certs
rmq=$state/rabbitmq
mysql_data=$state/mysql
mysql_sock=$state/mysql.sock
mysql_cnf=$state/mysql-client.cnf
env_file=$state/env
secrets=$state/secrets

log() { echo "services: $*" >&2; }
die() { log "$*"; exit 1; }

# ---- process helpers ------------------------------------------------------------------------

# State letter of a process from /proc/PID/stat ("" when there is no such process). The command
# name in field 2 may hold blanks, so cut after its closing parenthesis.
proc_state() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  echo "${stat%% *}"
}

# True when the PID in file $1 is alive (not a zombie) and its command line contains $2.
running() {
  local pidfile=$1 name=$2 pid st
  [ -s "$pidfile" ] || return 1
  pid=$(<"$pidfile")
  st=$(proc_state "$pid")
  [ -n "$st" ] && [ "$st" != Z ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$name"
}

# Waits up to $2 seconds for process $1 to be gone or a zombie (PID 1 may reap it much later).
wait_gone() {
  local pid=$1 limit=$(( $2 * 10 )) i st
  for (( i = 0; i < limit; i++ )); do
    st=$(proc_state "$pid")
    [ -z "$st" ] || [ "$st" = Z ] && return 0
    sleep 0.1
  done
  return 1
}

# Sends SIGTERM to the process recorded in $1 (when it is still the program $2), waits up to $3
# seconds, then uses SIGKILL. Removes the PID file.
stop_pidfile() {
  local pidfile=$1 name=$2 grace=$3 pid
  if running "$pidfile" "$name"; then
    pid=$(<"$pidfile")
    kill -TERM "$pid" 2>/dev/null || true
    kill -CONT "$pid" 2>/dev/null || true  # a frozen server acts on the TERM only once resumed
    if ! wait_gone "$pid" "$grace"; then
      log "$name (PID $pid) did not end within ${grace}s; killing it"
      kill -KILL "$pid" 2>/dev/null || true
      wait_gone "$pid" 10 || log "$name (PID $pid) is still there"
    fi
  fi
  rm -f "$pidfile"
}

# Sends signal $3 (STOP or CONT) to the process recorded in $1 when it is still the program $2.
# A STOP returns once every thread has stopped: the kernel wakes one thread, which then stops the
# others, and on a loaded machine the rest may serve requests for a while before they do.
signal_pidfile() {
  local pidfile=$1 name=$2 signal=$3 pid i task moving
  running "$pidfile" "$name" || die "$name is not running"
  pid=$(<"$pidfile")
  kill "-$signal" "$pid"
  [ "$signal" = STOP ] || return 0
  for (( i = 0; i < 300; i++ )); do
    moving=0
    for task in /proc/"$pid"/task/*; do
      [ "$(proc_state "$pid/task/${task##*/}")" = T ] || moving=1
    done
    [ $moving -eq 0 ] && return 0
    sleep 0.05
  done
  die "$name (PID $pid) did not stop within 15 s"
}

# Resumes a server that a test froze and did not thaw (no-op for one that runs).
thaw_if_running() {
  if running "$1" "$2"; then kill -CONT "$(<"$1")" 2>/dev/null || true; fi
}

# True when something listens on 127.0.0.1:$1.
port_busy() {
  [ -n "$(ss -ltnH "sport = :$1" 2>/dev/null)" ]
}

# ---- secrets and the env file ---------------------------------------------------------------

load_or_make_secrets() {
  if [ -s "$secrets" ]; then
    # shellcheck disable=SC1090
    . "$secrets"
    return
  fi
  # The broker password holds "@ : / #" on purpose: the agent must pass such a password to the
  # broker untouched, and every end-to-end test then checks that on the way.
  broker_password="$(openssl rand -hex 12)@:/#$(openssl rand -hex 4)"
  mysql_password=$(openssl rand -hex 16)
  (umask 077; printf 'broker_password=%q\nmysql_password=%q\n' "$broker_password" "$mysql_password" >"$secrets")
}

write_env() {
  local tmp=$env_file.tmp
  (umask 077
   printf '%s' "$broker_password" >"$state/broker-password"
   cat >"$tmp" <<EOF
QUORVEL_TEST_STATE=$state
QUORVEL_TEST_SERVICES=$here/services.sh
QUORVEL_TEST_CA=$certs/ca.pem
QUORVEL_TEST_CLIENT_CERT=$certs/client.pem
QUORVEL_TEST_CLIENT_KEY=$certs/client.key
QUORVEL_TEST_ROGUE_CA=$certs/rogue-ca.pem
QUORVEL_TEST_ROGUE_CERT=$certs/rogue-client.pem
QUORVEL_TEST_ROGUE_KEY=$certs/rogue-client.key
QUORVEL_TEST_BROKER_HOST=localhost
QUORVEL_TEST_BROKER_PORT=$broker_port
QUORVEL_TEST_BROKER_USER=$broker_user
QUORVEL_TEST_BROKER_PASSWORD=$broker_password
QUORVEL_TEST_BROKER_PASSWORD_FILE=$state/broker-password
QUORVEL_TEST_BROKER_NOREPLY_USER=$noreply_user
QUORVEL_TEST_RABBITMQCTL=$state/rabbitmqctl
QUORVEL_TEST_MYSQL_HOST=127.0.0.1
QUORVEL_TEST_MYSQL_PORT=$mysql_port
QUORVEL_TEST_MYSQL_USER=root
QUORVEL_TEST_MYSQL_PASSWORD=$mysql_password
QUORVEL_TEST_MYSQL_SOCKET=$mysql_sock
QUORVEL_TEST_MYSQL_CLIENT_CNF=$mysql_cnf
EOF
  )
  mv -f "$tmp" "$env_file"
}

# ---- certificates ---------------------------------------------------------------------------

# make_ca NAME SUBJECT
make_ca() {
  openssl genrsa -traditional -out "$certs/$1.key" 2048 2>/dev/null
  openssl req -new -x509 -sha256 -days 30 -key "$certs/$1.key" -out "$certs/$1.pem" -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}

# make_leaf NAME CA SUBJECT EXTFILE
make_leaf() {
  openssl genrsa -traditional -out "$certs/$1.key" 2048 2>/dev/null
  openssl req -new -sha256 -key "$certs/$1.key" -subj "$3" -out "$certs/$1.csr"
  openssl x509 -req -sha256 -days 30 -in "$certs/$1.csr" -CA "$certs/$2.pem" -CAkey "$certs/$2.key" \
    -CAcreateserial -out "$certs/$1.pem" -extfile "$4" 2>/dev/null
  rm -f "$certs/$1.csr"
}

make_certs() {
  [ -s "$certs/rogue-client.pem" ] && return
  mkdir -p "$certs"
  chmod 700 "$certs"
  (
    umask 077
    cat >"$certs/server.ext" <<'EOF'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost
EOF
    cat >"$certs/client.ext" <<'EOF'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=clientAuth
EOF
    make_ca ca "/O=Quorvel Test/CN=Quorvel Test CA"
    make_leaf server ca "/O=Quorvel Test/CN=localhost" "$certs/server.ext"
    make_leaf client ca "/O=Quorvel Test/CN=quorvel-test-agent" "$certs/client.ext"
    make_ca rogue-ca "/O=Rogue Test/CN=Rogue Test CA"
    make_leaf rogue-client rogue-ca "/O=Rogue Test/CN=rogue-agent" "$certs/client.ext"
    rm -f "$certs"/*.ext "$certs"/*.srl
  )
  chmod 600 "$certs"/*.key
  chmod 644 "$certs"/*.pem
}

# ---- epmd -----------------------------------------------------------------------------------

start_epmd() {
  running "$state/epmd.pid" epmd && return
  if port_busy 4369; then
    log "another epmd already listens on port 4369; the broker will register with it"
    return
  fi
  setsid epmd -address 127.0.0.1 -port 4369 </dev/null >>"$state/epmd.log" 2>&1 &
  echo $! >"$state/epmd.pid"
  local i
  for (( i = 0; i < 50; i++ )); do
    port_busy 4369 && return
    running "$state/epmd.pid" epmd || die "epmd did not start; see $state/epmd.log"
    sleep 0.1
  done
  die "epmd does not listen on 127.0.0.1:4369"
}

# ---- RabbitMQ -------------------------------------------------------------------------------

write_rabbitmq_files() {
  mkdir -p "$rmq/home" "$rmq/mnesia" "$rmq/log"
  chmod 700 "$rmq"
  : >"$rmq/rabbitmq-env.conf"  # keeps /etc/rabbitmq/rabbitmq-env.conf out
  echo '[].' >"$rmq/enabled_plugins"  # no management or other listeners
  cat >"$rmq/env.sh" <<EOF
export HOME='$rmq/home'
export RABBITMQ_NODENAME=quorvel-test@localhost
export RABBITMQ_USE_LONGNAME=false
export RABBITMQ_CONF_ENV_FILE='$rmq/rabbitmq-env.conf'
export RABBITMQ_CONFIG_FILE='$rmq/rabbitmq.conf'
export RABBITMQ_ADVANCED_CONFIG_FILE='$rmq/advanced.config'
export RABBITMQ_ENABLED_PLUGINS_FILE='$rmq/enabled_plugins'
export RABBITMQ_MNESIA_BASE='$rmq/mnesia'
export RABBITMQ_LOG_BASE='$rmq/log'
export RABBITMQ_PID_FILE='$rmq/beam.pid'
export RABBITMQ_DIST_PORT=25672
export ERL_EPMD_ADDRESS=127.0.0.1
export ERL_EPMD_PORT=4369
export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS='-kernel inet_dist_use_interface {127,0,0,1}'
export RABBITMQ_CTL_ERL_ARGS='-kernel inet_dist_use_interface {127,0,0,1}'
EOF
  cat >"$state/rabbitmqctl" <<EOF
#!/usr/bin/env bash
# rabbitmqctl for the test broker in $state
. '$rmq/env.sh'
exec $rmq_bin/rabbitmqctl "\$@"
EOF
  chmod 700 "$state/rabbitmqctl"

  # The one user comes from a definitions file loaded at boot, so its password is never on a
  # command line. The hash is RabbitMQ's salted SHA-256: base64(salt + sha256(salt + password)).
  local hash
  hash=$(printf '%s' "$broker_password" | python3 -c '
import base64, hashlib, os, sys
password = sys.stdin.buffer.read()
salt = os.urandom(4)
print(base64.b64encode(salt + hashlib.sha256(salt + password).digest()).decode())')
  (umask 077
   cat >"$rmq/definitions.json" <<EOF
{
  "users": [{"name": "$broker_user", "password_hash": "$hash",
             "hashing_algorithm": "rabbit_password_hashing_sha256", "tags": []},
            {"name": "$noreply_user", "password_hash": "$hash",
             "hashing_algorithm": "rabbit_password_hashing_sha256", "tags": []}],
  "vhosts": [{"name": "/"}],
  "permissions": [{"user": "$broker_user", "vhost": "/", "configure": ".*", "write": ".*", "read": ".*"},
                  {"user": "$noreply_user", "vhost": "/", "configure": ".*", "write": "^logs_topic\$",
                   "read": ".*"}]
}
EOF
   cat >"$rmq/rabbitmq.conf" <<EOF
listeners.tcp = none
listeners.ssl.default = 127.0.0.1:$broker_port
listeners.ssl.2 = 127.0.1.2:$broker_port
listeners.ssl.3 = 127.0.1.3:$broker_port
ssl_options.cacertfile = $certs/ca.pem
ssl_options.certfile = $certs/server.pem
ssl_options.keyfile = $certs/server.key
ssl_options.verify = verify_peer
ssl_options.fail_if_no_peer_cert = true
load_definitions = $rmq/definitions.json
loopback_users = none
log.console = false
log.file.level = info
EOF
  )
}

launch_broker() {
  running "$rmq/wrapper.pid" rabbitmq-server && return
  port_busy "$broker_port" && die "port $broker_port is taken by something else"
  rm -f "$rmq/beam.pid"
  (
    # shellcheck disable=SC1091
    . "$rmq/env.sh"
    exec setsid "$rmq_bin/rabbitmq-server" </dev/null >>"$rmq/server.out" 2>&1
  ) &
  echo $! >"$rmq/wrapper.pid"
}

wait_broker() {
  local i
  for (( i = 0; i < 600; i++ )); do
    [ -s "$rmq/beam.pid" ] && break
    running "$rmq/wrapper.pid" rabbitmq-server || die "the broker ended at start; see $rmq/server.out and $rmq/log"
    sleep 0.1
  done
  [ -s "$rmq/beam.pid" ] || die "the broker wrote no PID file; see $rmq/server.out"
  if ! "$state/rabbitmqctl" -q wait --timeout 120 "$rmq/beam.pid" >>"$rmq/wait.out" 2>&1; then
    die "the broker did not come up; see $rmq/wait.out, $rmq/server.out and $rmq/log"
  fi
  for (( i = 0; i < 100; i++ )); do
    port_busy "$broker_port" && return
    sleep 0.1
  done
  die "the broker does not listen on 127.0.0.1:$broker_port"
}

stop_broker() {
  # SIGTERM to the Erlang VM is an orderly stop: clients get connection.close first.
  stop_pidfile "$rmq/beam.pid" beam 60
  stop_pidfile "$rmq/wrapper.pid" rabbitmq-server 10
}

# ---- MariaDB --------------------------------------------------------------------------------

launch_mysql() {
  running "$state/mysql.pid" mariadbd && return
  port_busy "$mysql_port" && die "port $mysql_port is taken by something else"
  if [ ! -d "$mysql_data/mysql" ]; then
    rm -rf "$mysql_data"
    mariadb-install-db --no-defaults --auth-root-authentication-method=normal --skip-test-db \
      --user=root --datadir="$mysql_data" >"$state/mysql-install.log" 2>&1 ||
      die "mariadb-install-db failed; see $state/mysql-install.log"
  fi
  rm -f "$mysql_sock"
  setsid mariadbd --no-defaults --user=root --bind-address=127.0.0.1 --port="$mysql_port" \
    --datadir="$mysql_data" --socket="$mysql_sock" --pid-file="$state/mariadbd.pid" \
    --log-error="$state/mysql.err" --innodb-buffer-pool-size=64M \
    --innodb-flush-log-at-trx-commit=2 --innodb-doublewrite=0 </dev/null >>"$state/mysql.out" 2>&1 &
  echo $! >"$state/mysql.pid"
}

wait_mysql() {
  local i
  for (( i = 0; i < 600; i++ )); do
    running "$state/mysql.pid" mariadbd || die "MariaDB ended at start; see $state/mysql.err"
    # "ping" counts a refused login as alive, which is all we want to know here.
    if [ -S "$mysql_sock" ] &&
       mariadb-admin --no-defaults --socket="$mysql_sock" --connect-timeout=2 ping >/dev/null 2>&1; then
      return
    fi
    sleep 0.1
  done
  die "MariaDB did not come up; see $state/mysql.err"
}

configure_mysql() {
  (umask 077
   printf '[client]\nuser=root\npassword=%s\nsocket=%s\n' "$mysql_password" "$mysql_sock" >"$mysql_cnf")
  [ -e "$mysql_data/.quorvel-configured" ] && return
  # Fresh data directory: root accounts without passwords. Give every one of them the password,
  # reading the statements from standard input so that the password stays off command lines.
  local hosts host sql=""
  hosts=$(mariadb --no-defaults --socket="$mysql_sock" -uroot -N -B \
    -e "SELECT Host FROM mysql.user WHERE User = 'root'")
  for host in $hosts; do
    sql+="ALTER USER 'root'@'$host' IDENTIFIED BY '$mysql_password';"$'\n'
  done
  [ -n "$sql" ] || die "no root account in the fresh MariaDB"
  printf '%s' "$sql" | mariadb --no-defaults --socket="$mysql_sock" -uroot
  mariadb --defaults-file="$mysql_cnf" <"$schema" || die "loading $schema failed"
  touch "$mysql_data/.quorvel-configured"
}

stop_mysql() {
  stop_pidfile "$state/mysql.pid" mariadbd 60
}

# ---- commands -------------------------------------------------------------------------------

start_all() {
  mkdir -p "$state"
  chmod 700 "$state"
  load_or_make_secrets
  make_certs
  start_epmd
  thaw_if_running "$rmq/beam.pid" beam
  thaw_if_running "$state/mysql.pid" mariadbd
  write_rabbitmq_files
  launch_broker
  launch_mysql
  wait_mysql
  configure_mysql
  wait_broker
  write_env
  log "ready: broker on localhost:$broker_port, MariaDB on 127.0.0.1:$mysql_port; env in $env_file"
}

need_state() {
  [ -s "$secrets" ] || die "$state holds no harness state; run '$0 start $state' first"
  load_or_make_secrets
}

status() {
  local ok=0
  running "$state/epmd.pid" epmd && echo "epmd: running" || echo "epmd: stopped"
  if running "$rmq/beam.pid" beam; then echo "broker: running"; else echo "broker: stopped"; ok=1; fi
  if running "$state/mysql.pid" mariadbd; then echo "mysql: running"; else echo "mysql: stopped"; ok=1; fi
  return $ok
}

case $command in
  start) start_all ;;
  stop)
    stop_broker
    stop_mysql
    stop_pidfile "$state/epmd.pid" epmd 10
    if [ "$clean" = --clean ]; then rm -rf "$state"; fi
    ;;
  stop-broker) need_state; stop_broker ;;
  start-broker) need_state; write_rabbitmq_files; launch_broker; wait_broker ;;
  stop-mysql) need_state; stop_mysql ;;
  start-mysql) need_state; launch_mysql; wait_mysql; configure_mysql ;;
  freeze-broker) signal_pidfile "$rmq/beam.pid" beam STOP ;;
  thaw-broker) signal_pidfile "$rmq/beam.pid" beam CONT ;;
  freeze-mysql) signal_pidfile "$state/mysql.pid" mariadbd STOP ;;
  thaw-mysql) signal_pidfile "$state/mysql.pid" mariadbd CONT ;;
  status) status ;;
  *) usage ;;
esac
