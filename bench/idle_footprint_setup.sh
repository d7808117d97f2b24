#!/usr/bin/env bash
# Installs what bench/idle_footprint_bench compares the agent with: Debian's zabbix_agentd.
# The package's own service is not started (no service manager runs it here) and the benchmark
# never uses the package's configuration: it starts the program with one of its own.
set -euo pipefail
if [ ! -x /usr/sbin/zabbix_agentd ]; then
  apt-get install -y --no-install-recommends zabbix-agent
fi
/usr/sbin/zabbix_agentd -V | head -1
