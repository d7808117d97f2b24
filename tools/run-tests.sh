#!/usr/bin/env bash
# Installs the dependencies, builds the presets default, asan (ASan+UBSan) and tsan, and runs every
# test of each build against one set of test services (tests/harness/services.sh): a TLS-only
# RabbitMQ and a MariaDB on loopback, started once for the whole run and stopped on every way out.
#
# Usage: tools/run-tests.sh [preset...]        (default: default asan tsan, then the fuzz targets for a
#                                               few seconds each, the Debian package check and the
#                                               packages under a live systemd)
#
# Builds and test rounds use every core (nproc). Compilations go through ccache, with its cache in
# $CCACHE_DIR (default ~/.cache/quorvel-ccache), which outlives the checkout: paths are taken
# relative to the checkout, so a fresh clone anywhere on the machine finds what an earlier run
# compiled. The benchmarks, which no test runs, are not built.
#
# Per build the tests run in three rounds (labels: tests/e2e/CMakeLists.txt):
#   1. every test that can share the services, unit and end-to-end side by side;
#   2. the tests labelled exclusive, which stop or freeze a server, one at a time; the services are
#      checked (and brought back if a failed test left one down) before the round;
#   3. the tests labelled broker-stop, which stop the broker, last of all; the services are then
#      brought back (services.sh start is idempotent) before the next build's tests;
#   4. in the default build only, the tests labelled cluster against a three-node broker cluster
#      (services.sh cluster-start), started for this round and stopped after it (and by the final
#      stop on every way out). The agent code they exercise is the same in every build.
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
  # The live systemd check boots a Debian root made from the package archive, out of reach
  # inside the namespace: made (or found in its cache) here.
  if [ $# -eq 0 ]; then
    bash tests/packaging/check-live-systemd.sh --make-root || echo "run-tests: no root for the live systemd check" >&2
  fi
  exec unshare --net -- env QUORVEL_TEST_NETNS=1 bash "$repo/tools/run-tests.sh" "$@"
fi
ip link set lo up

presets=("$@")
full=0
if [ ${#presets[@]} -eq 0 ]; then presets=(default asan tsan); full=1; fi
jobs=$(nproc)

# Compiler cache shared by every checkout on the machine: paths below the checkout are hashed
# relative to it, and the working directory is left out of the hash (it only lands in debug
# information).
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/quorvel-ccache}
  export CCACHE_BASEDIR=$repo CCACHE_NOHASHDIR=true
  mkdir -p "$CCACHE_DIR"
  ccache --zero-stats >/dev/null
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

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
  if ! cmake --preset "$preset" "${launcher[@]}" -DQUORVEL_BUILD_BENCH=OFF ||
     ! cmake --build --preset "$preset" -j "$jobs"; then
    failures+=("$preset: build")
    continue
  fi

  say "$preset: tests that share the services"
  start_services
  run_ctest "$preset" -j "$jobs" -LE 'exclusive|broker-stop'
  say "$preset: exclusive tests"
  start_services  # a failed test may have left a server stopped
  run_ctest "$preset" -L exclusive -LE 'broker-stop|cluster'
  say "$preset: broker-stop tests"
  start_services
  run_ctest "$preset" -L broker-stop
  if [ "$preset" = default ]; then
    say "$preset: cluster tests"
    start_services
    if bash "$services" cluster-start "$state"; then
      QUORVEL_TEST_CLUSTER_ENV=$state/cluster-env run_ctest "$preset" -L cluster
    else
      failures+=("$preset: cluster-start")
    fi
    bash "$services" cluster-stop "$state" || failures+=("$preset: cluster-stop")
  fi
done

if [ $full -eq 1 ]; then
  # Fuzz targets (fuzz/, their own clang preset): built and run a few seconds each.
  say "fuzz targets"
  bash tools/run-fuzz.sh 5 || failures+=("fuzz")
  # The Debian packages: built, installed, removed and purged inside a throwaway mount namespace.
  say "Debian packages"
  bash tests/packaging/check-packages.sh || failures+=("packages")
  # The same packages under a live service manager, in a booted container.
  say "Debian packages under systemd"
  bash tests/packaging/check-live-systemd.sh || failures+=("live systemd")
fi

say "done"
if [ ${#launcher[@]} -gt 0 ]; then ccache --show-stats || true; fi
if [ ${#failures[@]} -gt 0 ]; then
  echo "run-tests: FAILED:" >&2
  printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "run-tests: all tests passed"
