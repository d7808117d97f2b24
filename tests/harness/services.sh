#!/usr/bin/env bash
# The servers that the end-to-end tests run against, all on loopback and all kept in one state
# directory:
#   - a throwaway CA with a server certificate for "localhost" (DNS name only, so a client that
#     connects to 127.0.0.1 and checks the host name must refuse it) and a client certificate whose
#     key is in PKCS #1 form, plus an unrelated "rogue" CA with its own client certificate, and a
#     server certificate for the addresses 127.0.1.10 and ::1 and one for "localhost" and
#     127.0.1.12 that expired in 2020, both presented only by the tests' own TLS listeners;
#   - epmd on 127.0.0.1, owned by us so that we know its PID;
#   - RabbitMQ with TLS listeners on 127.0.0.1:5671 and, for tests of a broker name with several
#     addresses, 127.0.1.2:5671 and 127.0.1.3:5671; peer certificates required and verified,
#     one user with a random password holding every right on vhost "/", a second user with the
#     same password that may publish only to `logs_topic` (so the broker closes its channel when
#     it publishes a reply; used by nothing but the test of that case), and no guest;
#   - MariaDB on 127.0.0.1:3306 with a random root password and the PBX schema loaded;
#   - on demand (cluster-start), a three-node RabbitMQ cluster qc1..qc3@localhost with the same
#     users, CA and client certificates, each node listening with TLS on 127.0.0.2..4:5671 under
#     one certificate for the broker name "broker.quorvel.test", and the service's durable quorum
#     queue `service_alerts` bound to `logs_topic` with key "alerts".
#
# Usage: services.sh start|stop|stop-broker|start-broker|stop-mysql|start-mysql|status <statedir>
#        services.sh freeze-broker|thaw-broker|freeze-mysql|thaw-mysql <statedir>
#        services.sh stop <statedir> --clean     also removes the state directory (and stops the cluster)
#        services.sh cluster-start|cluster-stop|cluster-status <statedir>
#        services.sh cluster-node <statedir> stop|start|freeze|thaw|silence|unsilence <1-3>
#
# `cluster-start` writes <statedir>/cluster-env, an env file like <statedir>/env whose broker is the
# cluster (QUORVEL_TEST_BROKER_HOST=broker.quorvel.test; QUORVEL_TEST_CLUSTER_ADDRESSES and
# QUORVEL_TEST_CLUSTER_NODES list the nodes' addresses and Erlang node names in order; the name
# resolves nowhere but in the /etc/hosts a test gives it), and
# <statedir>/cluster/rabbitmqctl-<N> wrappers. `silence` drops every packet to node N's AMQP
# address with an nftables table of our own (only in a network namespace that is not PID 1's);
# `unsilence` removes it. The nodes' Erlang distribution stays on 127.0.0.1, so a silenced node
# stays in the cluster.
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
#
# Ports: 5671 for the broker's TLS listeners, 3306 for MariaDB and 25672 for the broker's Erlang
# distribution, unless QUORVEL_SERVICES_BROKER_PORT, QUORVEL_SERVICES_MYSQL_PORT or
# QUORVEL_SERVICES_DIST_PORT name others at the first `start` of a state directory (the demo
# does, on a host whose own servers hold those ports). The state directory keeps them in
# <statedir>/ports, and every later command uses those; the env file names them too.
set -euo pipefail

usage() {
  echo "usage: $0 start|stop|stop-broker|start-broker|stop-mysql|start-mysql|freeze-broker|thaw-broker|freeze-mysql|thaw-mysql|status <statedir> [--clean]" >&2
  echo "       $0 cluster-start|cluster-stop|cluster-status <statedir>" >&2
  echo "       $0 cluster-node <statedir> stop|start|freeze|thaw|silence|unsilence <1-3>" >&2
  exit 2
}

[ $# -ge 2 ] || usage
command=$1
state=$(realpath -m "$2")
clean=${3:-}
node_action=${3:-}
node_number=${4:-}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
schema=$repo/tests/fixtures/pbx-schema.sql

ports_file=$state/ports
if [ -s "$ports_file" ]; then
  # shellcheck disable=SC1090
  . "$ports_file"
else
  broker_port=${QUORVEL_SERVICES_BROKER_PORT:-5671}
  mysql_port=${QUORVEL_SERVICES_MYSQL_PORT:-3306}
  dist_port=${QUORVEL_SERVICES_DIST_PORT:-25672}
fi
for port in "$broker_port" "$mysql_port" "$dist_port"; do
  [[ $port =~ ^[1-9][0-9]{0,4}$ ]] && [ "$port" -le 65535 ] || { echo "services: bad port '$port'" >&2; exit 2; }
done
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
cluster=$state/cluster
cluster_env_file=$state/cluster-env
cluster_name=broker.quorvel.test
cluster_size=3
cluster_queue=service_alerts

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

# True when something listens on port $1 (of any address).
port_busy() {
  [ -n "$(ss -ltnH "sport = :$1" 2>/dev/null)" ]
}

# True when something listens on address $1, port $2 (the single broker and the cluster's nodes
# share port 5671 on addresses of their own).
address_busy() {
  [ -n "$(ss -ltnH "src $1 and sport = :$2" 2>/dev/null)" ]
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

# write_env [FILE HOST RABBITMQCTL EXTRA-LINES]: the single broker's env file by default.
write_env() {
  local file=${1:-$env_file} host=${2:-localhost} ctl=${3:-$state/rabbitmqctl} extra=${4:-}
  local tmp=$file.tmp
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
QUORVEL_TEST_SERVER_CERT=$certs/server.pem
QUORVEL_TEST_SERVER_KEY=$certs/server.key
QUORVEL_TEST_IP_SERVER_CERT=$certs/ip-server.pem
QUORVEL_TEST_IP_SERVER_KEY=$certs/ip-server.key
QUORVEL_TEST_EXPIRED_SERVER_CERT=$certs/expired-server.pem
QUORVEL_TEST_EXPIRED_SERVER_KEY=$certs/expired-server.key
QUORVEL_TEST_BROKER_HOST=$host
QUORVEL_TEST_BROKER_PORT=$broker_port
QUORVEL_TEST_BROKER_USER=$broker_user
QUORVEL_TEST_BROKER_PASSWORD=$broker_password
QUORVEL_TEST_BROKER_PASSWORD_FILE=$state/broker-password
QUORVEL_TEST_BROKER_NOREPLY_USER=$noreply_user
QUORVEL_TEST_RABBITMQCTL=$ctl
QUORVEL_TEST_MYSQL_HOST=127.0.0.1
QUORVEL_TEST_MYSQL_PORT=$mysql_port
QUORVEL_TEST_MYSQL_USER=root
QUORVEL_TEST_MYSQL_PASSWORD=$mysql_password
QUORVEL_TEST_MYSQL_SOCKET=$mysql_sock
QUORVEL_TEST_MYSQL_CLIENT_CNF=$mysql_cnf
$extra
EOF
  )
  mv -f "$tmp" "$file"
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

# The cluster's one server certificate: a leaf of the same CA for the broker name only (the
# single broker's certificate stays as it is).
make_cluster_cert() {
  [ -s "$certs/cluster-server.pem" ] && return
  (
    umask 077
    cat >"$certs/cluster-server.ext" <<EOF
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:$cluster_name
EOF
    make_leaf cluster-server ca "/O=Quorvel Test/CN=$cluster_name" "$certs/cluster-server.ext"
    rm -f "$certs"/*.ext "$certs"/*.srl
  )
  chmod 600 "$certs/cluster-server.key"
  chmod 644 "$certs/cluster-server.pem"
}

# Certificates that no broker presents: tests/support/tls_listener.h does, for the tests of a
# numeric broker address. A leaf of the same CA for two addresses only (IP:127.0.1.10, IP:::1)
# and no name.
make_ip_cert() {
  [ -s "$certs/ip-server.pem" ] && return
  (
    umask 077
    cat >"$certs/ip-server.ext" <<'EOF'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.1.10,IP:::1
EOF
    make_leaf ip-server ca "/O=Quorvel Test/CN=Quorvel Test numeric broker" "$certs/ip-server.ext"
    rm -f "$certs"/*.ext "$certs"/*.srl
  )
  chmod 600 "$certs/ip-server.key"
  chmod 644 "$certs/ip-server.pem"
}

# A leaf of the same CA, for "localhost" and 127.0.1.12, that expired in 2020: presented by a
# listener of a test to show how the agent names an expired broker certificate. `openssl x509`
# cannot set past dates, `openssl ca` can; its database lives only while it signs.
make_expired_cert() {
  [ -s "$certs/expired-server.pem" ] && return
  local db=$certs/expired-ca
  (
    umask 077
    rm -rf "$db"
    mkdir -p "$db"
    : >"$db/index.txt"
    openssl rand -hex 8 >"$db/serial"
    cat >"$db/ca.cnf" <<EOF
[ca]
default_ca = test
[test]
database = $db/index.txt
new_certs_dir = $db
serial = $db/serial
default_md = sha256
policy = anything
x509_extensions = leaf
unique_subject = no
[anything]
organizationName = optional
commonName = supplied
[leaf]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.1.12
EOF
    openssl genrsa -traditional -out "$certs/expired-server.key" 2048 2>/dev/null
    openssl req -new -sha256 -key "$certs/expired-server.key" -subj "/O=Quorvel Test/CN=localhost" \
      -out "$db/expired-server.csr"
    openssl ca -batch -notext -preserveDN -config "$db/ca.cnf" -cert "$certs/ca.pem" -keyfile "$certs/ca.key" \
      -startdate 20200101000000Z -enddate 20200201000000Z -in "$db/expired-server.csr" \
      -out "$certs/expired-server.pem" 2>/dev/null
  )
  rm -rf "$db"
  chmod 600 "$certs/expired-server.key"
  chmod 644 "$certs/expired-server.pem"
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

# RabbitMQ's salted SHA-256 of the broker password: base64(salt + sha256(salt + password)).
password_hash() {
  printf '%s' "$broker_password" | python3 -c '
import base64, hashlib, os, sys
password = sys.stdin.buffer.read()
salt = os.urandom(4)
print(base64.b64encode(salt + hashlib.sha256(salt + password).digest()).decode())'
}

# The users and permissions of every test broker, as a definitions file loaded at boot, so that
# the password is never on a command line. Needs $hash.
users_definitions() {
  cat <<EOF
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
}

# The environment of one broker node (its env.sh) and a rabbitmqctl wrapper for it.
# Arguments: node directory, HOME, node name, distribution port, extra VM arguments, wrapper
# path, what the wrapper's comment calls the node.
write_node_env() {
  local dir=$1 home=$2 name=$3 dist_port=$4 vm_args=$5 ctl=$6 what=$7
  cat >"$dir/env.sh" <<EOF
export HOME='$home'
export RABBITMQ_NODENAME=$name
export RABBITMQ_USE_LONGNAME=false
export RABBITMQ_CONF_ENV_FILE='$dir/rabbitmq-env.conf'
export RABBITMQ_CONFIG_FILE='$dir/rabbitmq.conf'
export RABBITMQ_ADVANCED_CONFIG_FILE='$dir/advanced.config'
export RABBITMQ_ENABLED_PLUGINS_FILE='$dir/enabled_plugins'
export RABBITMQ_MNESIA_BASE='$dir/mnesia'
export RABBITMQ_LOG_BASE='$dir/log'
export RABBITMQ_PID_FILE='$dir/beam.pid'
export RABBITMQ_DIST_PORT=$dist_port
export ERL_EPMD_ADDRESS=127.0.0.1
export ERL_EPMD_PORT=4369
export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS='-kernel inet_dist_use_interface {127,0,0,1}$vm_args'
export RABBITMQ_CTL_ERL_ARGS='-kernel inet_dist_use_interface {127,0,0,1}'
EOF
  cat >"$ctl" <<EOF
#!/usr/bin/env bash
# rabbitmqctl for $what
. '$dir/env.sh'
exec $rmq_bin/rabbitmqctl "\$@"
EOF
  chmod 700 "$ctl"
}

write_rabbitmq_files() {
  mkdir -p "$rmq/home" "$rmq/mnesia" "$rmq/log"
  chmod 700 "$rmq"
  : >"$rmq/rabbitmq-env.conf"  # keeps /etc/rabbitmq/rabbitmq-env.conf out
  echo '[].' >"$rmq/enabled_plugins"  # no management or other listeners
  write_node_env "$rmq" "$rmq/home" quorvel-test@localhost "$dist_port" "" \
    "$state/rabbitmqctl" "the test broker in $state"

  local hash
  hash=$(password_hash)
  (umask 077
   users_definitions >"$rmq/definitions.json"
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
  address_busy 127.0.0.1 "$broker_port" && die "127.0.0.1:$broker_port is taken by something else"
  rm -f "$rmq/beam.pid"
  (
    # shellcheck disable=SC1091
    . "$rmq/env.sh"
    exec setsid "$rmq_bin/rabbitmq-server" </dev/null >>"$rmq/server.out" 2>&1
  ) &
  echo $! >"$rmq/wrapper.pid"
}

# Waits for a broker node started by start_broker or start_node: its PID file, the application
# up, and its TLS listener.  Arguments: node directory, its rabbitmqctl, listen address, name.
wait_rabbit() {
  local dir=$1 ctl=$2 address=$3 name=$4 i
  for (( i = 0; i < 600; i++ )); do
    [ -s "$dir/beam.pid" ] && break
    running "$dir/wrapper.pid" rabbitmq-server || die "$name ended at start; see $dir/server.out and $dir/log"
    sleep 0.1
  done
  [ -s "$dir/beam.pid" ] || die "$name wrote no PID file; see $dir/server.out"
  if ! "$ctl" -q wait --timeout 120 "$dir/beam.pid" >>"$dir/wait.out" 2>&1; then
    die "$name did not come up; see $dir/wait.out, $dir/server.out and $dir/log"
  fi
  for (( i = 0; i < 100; i++ )); do
    address_busy "$address" "$broker_port" && return
    sleep 0.1
  done
  die "$name does not listen on $address:$broker_port"
}

wait_broker() { wait_rabbit "$rmq" "$state/rabbitmqctl" 127.0.0.1 "the broker"; }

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

# ---- the cluster ----------------------------------------------------------------------------
# Node N (1..3) is qc<N>@localhost: AMQP/TLS on 127.0.0.<N+1>:5671, Erlang distribution on
# 127.0.0.1:2568<N> with the cookie in the shared $cluster/home. Its files are in $cluster/node<N>.

node_dir() { echo "$cluster/node$1"; }
node_address() { echo "127.0.0.$(( $1 + 1 ))"; }
node_name() { echo "qc$1@localhost"; }

write_cluster_files() {
  mkdir -p "$cluster/home"
  chmod 700 "$cluster"
  if [ ! -s "$cluster/home/.erlang.cookie" ]; then
    (umask 077; openssl rand -hex 20 >"$cluster/home/.erlang.cookie")
    chmod 400 "$cluster/home/.erlang.cookie"
  fi
  local hash n dir seeds="" i
  hash=$(password_hash)
  (umask 077; users_definitions >"$cluster/definitions.json")
  # What the service declares once the nodes have joined (a quorum queue declared earlier would
  # have a replica on the first node only); its length is capped, as nothing may grow unbounded.
  (umask 077
   cat >"$cluster/service-definitions.json" <<EOF
{
  "exchanges": [{"name": "logs_topic", "vhost": "/", "type": "topic", "durable": true, "auto_delete": false,
                 "internal": false, "arguments": {}}],
  "queues": [{"name": "$cluster_queue", "vhost": "/", "durable": true, "auto_delete": false,
              "arguments": {"x-queue-type": "quorum", "x-max-length": 10000}}],
  "bindings": [{"source": "logs_topic", "vhost": "/", "destination": "$cluster_queue",
                "destination_type": "queue", "routing_key": "alerts", "arguments": {}}]
}
EOF
  )
  for (( i = 1; i <= cluster_size; i++ )); do
    seeds+="cluster_formation.classic_config.nodes.$i = $(node_name "$i")"$'\n'
  done
  for (( n = 1; n <= cluster_size; n++ )); do
    dir=$(node_dir "$n")
    mkdir -p "$dir/mnesia" "$dir/log"
    : >"$dir/rabbitmq-env.conf"
    echo '[].' >"$dir/enabled_plugins"
    # Idle schedulers sleep at once instead of spinning: three VMs share a small machine.
    write_node_env "$dir" "$cluster/home" "$(node_name "$n")" $(( 25680 + n )) \
      " +sbwt none +sbwtdcpu none +sbwtdio none" "$cluster/rabbitmqctl-$n" "node $n of the test cluster in $state"
    (umask 077
     cat >"$dir/rabbitmq.conf" <<EOF
listeners.tcp = none
listeners.ssl.default = $(node_address "$n"):$broker_port
ssl_options.cacertfile = $certs/ca.pem
ssl_options.certfile = $certs/cluster-server.pem
ssl_options.keyfile = $certs/cluster-server.key
ssl_options.verify = verify_peer
ssl_options.fail_if_no_peer_cert = true
load_definitions = $cluster/definitions.json
loopback_users = none
cluster_formation.peer_discovery_backend = classic_config
${seeds}log.console = false
log.file.level = info
EOF
    )
  done
}

launch_node() {
  local dir
  dir=$(node_dir "$1")
  running "$dir/wrapper.pid" rabbitmq-server && return
  address_busy "$(node_address "$1")" "$broker_port" &&
    die "$(node_address "$1"):$broker_port is taken by something else"
  rm -f "$dir/beam.pid"
  (
    # shellcheck disable=SC1091
    . "$dir/env.sh"
    exec setsid "$rmq_bin/rabbitmq-server" </dev/null >>"$dir/server.out" 2>&1
  ) &
  echo $! >"$dir/wrapper.pid"
}

wait_node() {
  wait_rabbit "$(node_dir "$1")" "$cluster/rabbitmqctl-$1" "$(node_address "$1")" "cluster node $1"
}

stop_node() {
  local dir
  dir=$(node_dir "$1")
  stop_pidfile "$dir/beam.pid" beam 60
  stop_pidfile "$dir/wrapper.pid" rabbitmq-server 10
}

# Running nodes as node 1 sees them.
cluster_running_nodes() {
  "$cluster/rabbitmqctl-1" -q eval 'length(rabbit_nodes:all_running()).' 2>/dev/null || echo 0
}

# The table of nftables rules that silence node addresses. Refused in PID 1's network namespace:
# the rules are for a test's own namespace only.
silence_table=quorvel_test_cluster
own_netns() {
  [ "$(readlink /proc/self/ns/net)" != "$(readlink /proc/1/ns/net)" ] ||
    die "refusing to change nftables rules in the machine's own network namespace"
}
silence_node() {
  own_netns
  command -v nft >/dev/null || die "nft is missing (tools/install-deps.sh installs nftables)"
  nft add table inet "$silence_table"
  nft add chain inet "$silence_table" output '{ type filter hook output priority 0; policy accept; }'
  nft add rule inet "$silence_table" output ip daddr "$(node_address "$1")" tcp dport "$broker_port" drop
}
unsilence_all() {
  command -v nft >/dev/null || return 0
  [ "$(readlink /proc/self/ns/net)" != "$(readlink /proc/1/ns/net)" ] || return 0
  nft delete table inet "$silence_table" 2>/dev/null || true
}

start_cluster() {
  mkdir -p "$state"
  chmod 700 "$state"
  load_or_make_secrets
  make_certs
  make_cluster_cert
  start_epmd
  write_cluster_files
  unsilence_all
  local n
  for (( n = 1; n <= cluster_size; n++ )); do thaw_if_running "$(node_dir "$n")/beam.pid" beam; done
  if [ -d "$(node_dir 1)/mnesia/$(node_name 1)" ]; then
    # A cluster formed before: each node waits at boot for the one that stopped last, so all
    # boot side by side.
    for (( n = 1; n <= cluster_size; n++ )); do launch_node "$n"; done
    for (( n = 1; n <= cluster_size; n++ )); do wait_node "$n"; done
  else
    # The first node forms the cluster; the others, booting side by side, find it and join.
    launch_node 1
    wait_node 1
    for (( n = 2; n <= cluster_size; n++ )); do launch_node "$n"; done
    for (( n = 2; n <= cluster_size; n++ )); do wait_node "$n"; done
  fi
  local i running=0
  for (( i = 0; i < 60; i++ )); do
    running=$(cluster_running_nodes)
    [ "$running" = "$cluster_size" ] && break
    sleep 1
  done
  [ "$running" = "$cluster_size" ] || die "the cluster has $running running nodes, not $cluster_size; see $cluster/node*/log"
  "$cluster/rabbitmqctl-1" -q import_definitions "$cluster/service-definitions.json" >>"$cluster/import.out" 2>&1 ||
    die "the service's definitions did not load; see $cluster/import.out"
  local addresses="" names=""
  for (( n = 1; n <= cluster_size; n++ )); do
    addresses+="${addresses:+,}$(node_address "$n")"
    names+="${names:+,}$(node_name "$n")"
  done
  write_env "$cluster_env_file" "$cluster_name" "$cluster/rabbitmqctl-$cluster_size" \
    "QUORVEL_TEST_CLUSTER_ADDRESSES=$addresses
QUORVEL_TEST_CLUSTER_NODES=$names
QUORVEL_TEST_CLUSTER_QUEUE=$cluster_queue"
  log "ready: $cluster_size-node cluster as $cluster_name on $addresses:$broker_port; env in $cluster_env_file"
}

stop_cluster() {
  unsilence_all
  local n
  for (( n = 1; n <= cluster_size; n++ )); do
    [ -d "$(node_dir "$n")" ] && stop_node "$n"
  done
  rm -f "$cluster_env_file"
}

cluster_node() {
  [[ $node_number =~ ^[1-9]$ ]] && [ "$node_number" -le "$cluster_size" ] || usage
  [ -s "$secrets" ] && [ -d "$(node_dir "$node_number")" ] || die "no cluster in $state; run '$0 cluster-start $state' first"
  local dir
  dir=$(node_dir "$node_number")
  case $node_action in
    stop) stop_node "$node_number" ;;
    start) load_or_make_secrets; launch_node "$node_number"; wait_node "$node_number" ;;
    freeze) signal_pidfile "$dir/beam.pid" beam STOP ;;
    thaw) signal_pidfile "$dir/beam.pid" beam CONT ;;
    silence) silence_node "$node_number" ;;
    unsilence) own_netns; unsilence_all ;;
    *) usage ;;
  esac
}

cluster_status() {
  local n ok=0
  for (( n = 1; n <= cluster_size; n++ )); do
    if running "$(node_dir "$n")/beam.pid" beam; then echo "node $n: running"; else echo "node $n: stopped"; ok=1; fi
  done
  return $ok
}

# ---- commands -------------------------------------------------------------------------------

start_all() {
  mkdir -p "$state"
  chmod 700 "$state"
  [ -s "$ports_file" ] ||
    printf 'broker_port=%s\nmysql_port=%s\ndist_port=%s\n' "$broker_port" "$mysql_port" "$dist_port" >"$ports_file"
  load_or_make_secrets
  make_certs
  make_ip_cert
  make_expired_cert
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
    stop_cluster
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
  cluster-start) start_cluster ;;
  cluster-stop) stop_cluster ;;
  cluster-status) cluster_status ;;
  cluster-node) cluster_node ;;
  *) usage ;;
esac
