#!/usr/bin/env bash
# Installs the dependencies, builds the presets default, asan (ASan+UBSan) and tsan, and runs every
# test of each build against one set of test services (tests/harness/services.sh): a TLS-only
# RabbitMQ and a MariaDB on loopback, started once for the whole run and stopped on every way out.
#
# Usage: tools/run-tests.sh [preset...]        (default: default asan tsan)
#
# Per build the tests run in three rounds:
#   1. everything not labelled e2e (the unit tests; a few use the database), two at a time;
#   2. the e2e tests, one at a time: they share the broker and the database;
#   3. the tests labelled broker-stop, which stop the broker, last of all; the services are then
#      brought back (services.sh start is idempotent) before the next build's tests.
# A failing build or round does not stop the run; the exit status is non-zero when anything failed.
# The services' state directory is removed after a clean run and kept for inspection otherwise.
#
# After installing the packages the run moves into a network namespace of its own with nothing but
# a loopback interface: the servers' fixed ports (5671, 3306, epmd's 4369) cannot clash with servers
# on the machine or with another run, and no test can reach beyond loopback.
#
# Needs root (packages, namespaces, the servers); works unattended (CI=true).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

if [ -z "${QUORVEL_TEST_NETNS:-}" ]; then
  echo "==== installing dependencies"
  bash tools/install-deps.sh
  exec unshare --net -- env QUORVEL_TEST_NETNS=1 bash "$repo/tools/run-tests.sh" "$@"
fi
ip link set lo up

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan)

services=$repo/tests/harness/services.sh
state=""
failures=()
started=$SECONDS

say() { printf '\n==== %s (%ds)\n' "$*" $((SECONDS - started)); }

cleanup() {
  local status=$?
  if [ -n "$state" ]; then
    if [ $status -eq 0 ] && [ ${#failures[@]} -eq 0 ]; then
      bash "$services" stop "$state" --clean || true
    else
      bash "$services" stop "$state" || true
      echo "run-tests: test services' state and logs kept in $state" >&2
    fi
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Sanitizer settings for the test programs and for the programs they start in the sandbox (which
# passes these variables on).
# - ASan: leak checking stays on. The sandbox's forked child either execs or leaves with _exit(), so
#   it never runs LeakSanitizer on the test process's heap, and what the agent keeps for its whole
#   life is reachable from its globals, so an agent that ends itself is not reported either.
#   Reports go to standard error, where the sandbox looks for them.
# - UBSan: the builds do not recover (-fno-sanitize-recover); print where it happened.
# - TSan: stop at the first race so that the failing test is the one that raced;
#   second_deadlock_stack shows both sides of a lock-order inversion.
export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

start_services() {
  if [ -z "$state" ]; then
    state=$(mktemp -d /tmp/quorvel-services-XXXXXX)
  fi
  bash "$services" start "$state"
  export QUORVEL_TEST_ENV=$state/env
}

# run_ctest PRESET LABEL-ARGS...: one ctest round; records a failure instead of stopping.
run_ctest() {
  local preset=$1
  shift
  local runner=()
  # TSan's shadow memory layout breaks when the kernel randomizes mmap addresses with more bits than
  # the runtime expects (newer kernels); a run without address randomization always works.
  if [ "$preset" = tsan ]; then runner=(setarch "$(uname -m)" -R); fi
  if ! "${runner[@]}" ctest --test-dir "build/$preset" --output-on-failure --no-tests=ignore --timeout 600 "$@"; then
    failures+=("$preset: ctest $*")
  fi
}

for preset in "${presets[@]}"; do
  say "configuring and building $preset"
  if ! cmake --preset "$preset" || ! cmake --build --preset "$preset" -j2; then
    failures+=("$preset: build")
    continue
  fi

  say "$preset: unit tests"
  start_services  # some unit suites talk to the database
  run_ctest "$preset" -j2 -LE 'e2e|broker-stop'
  say "$preset: end-to-end tests"
  start_services  # a failed test may have left a server stopped
  run_ctest "$preset" -L e2e -LE broker-stop
  say "$preset: broker-stop tests"
  start_services
  run_ctest "$preset" -L broker-stop
done

say "done"
if [ ${#failures[@]} -gt 0 ]; then
  echo "run-tests: FAILED:" >&2
  printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "run-tests: all tests passed"
