#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan+UBSan) and runs every fuzz target of fuzz/ for
# a while, one after the other. Exits 1 when any target found a crash, a leak, a hang or a
# broken property; the input that did it is kept under build/fuzz/artifacts/<target>/.
#
#   tools/run-fuzz.sh [seconds-per-target] [target...]     (default 10 s, every target)
#
# FUZZ_MAX_RUNS=<n> also ends each target after n executions. New inputs a run finds go to
# build/fuzz/corpus/<target>/ (kept between runs); the checked-in seeds of fuzz/corpus/ are
# only read.
set -euo pipefail

cd "$(dirname "$0")/.."
seconds="${1:-10}"
shift || true
case "$seconds" in '' | *[!0-9]*) echo "run-fuzz: seconds must be a whole number" >&2; exit 2 ;; esac

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
cmake --preset fuzz "${launcher[@]}" >/dev/null
cmake --build --preset fuzz -j"$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # Every target registered in fuzz/CMakeLists.txt.
  mapfile -t targets < <(sed -n 's/^quorvel_fuzz_target(\([a-z0-9_]*\).*/\1/p' fuzz/CMakeLists.txt)
fi

build=build/fuzz
failed=()
printf '%-26s %12s %8s  %s\n' target executions seconds result
for name in "${targets[@]}"; do
  binary="$build/fuzz/fuzz_$name"
  [ -x "$binary" ] || { echo "run-fuzz: no target $name" >&2; exit 2; }
  work="$build/corpus/$name"
  artifacts="$build/artifacts/$name/"
  mkdir -p "$work" "$artifacts"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$artifacts")
  [ -n "${FUZZ_MAX_RUNS:-}" ] && args+=(-runs="$FUZZ_MAX_RUNS")
  [ -e "fuzz/dict/$name.dict" ] && args+=(-dict="fuzz/dict/$name.dict")
  log="$build/fuzz-$name.log"
  status=0
  "$binary" "${args[@]}" "$work" "fuzz/corpus/$name" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then
    result=ok
  else
    result="FAILED (status $status, see $log)"
    failed+=("$name")
  fi
  printf '%-26s %12s %8s  %s\n' "$name" "${runs:-?}" "${took:-?}" "$result"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "run-fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
