#!/usr/bin/env bash
# Installs every package needed to build and test both programs, from Debian's archive.
# Idempotent; packages are not allowed to start their own servers while installing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config g++ clang libclang-rt-14-dev ccache
  librabbitmq-dev libssl-dev libcurl4-openssl-dev libmariadb-dev libsqlite3-dev
  nlohmann-json3-dev libexpected-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  rabbitmq-server mariadb-server mariadb-client openssl sqlite3 curl
  util-linux iproute2 nftables procps python3 ca-certificates socat
  systemd debhelper dpkg-dev fakeroot lintian man-db
  mmdebstrap systemd-container
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root to install: ${missing[*]}" >&2
  exit 1
fi

# Keep maintainer scripts from starting rabbitmq-server, mariadb, epmd and friends.
policy=/usr/sbin/policy-rc.d
had_policy=0
[ -e "$policy" ] && had_policy=1
if [ $had_policy -eq 0 ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq || true
apt-get install -y -qq --no-install-recommends "${missing[@]}"
