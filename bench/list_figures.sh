#!/bin/bash
# The library list's figures (bench/README.md, "Library list"): one or more library_bench
# builds, run in turn in one run on two cores kept busy by two spinning loops, so that the
# builds meet the same load. Needs root (the mounts).
#
#   bench/list_figures.sh BUILD_DIR... > list-figures.log
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR..." >&2
  exit 2
fi
spinners=()
stop() {
  for pid in "${spinners[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop EXIT
for _ in 1 2; do
  taskset -c 0,1 bash -c 'while :; do :; done' &
  spinners+=("$!")
done
run() {
  local build=$1
  shift
  echo "=== $build: $*"
  taskset -c 0,1 "$build/bench/library_bench" --list "$@"
}
for build in "$@"; do
  run "$build" --benchmark_filter='BM_list_library/(1000|100000)/' --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true
  run "$build" --mounts 2000 --benchmark_filter='BM_list_library/(1000|100000)/' \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
  run "$build" --benchmark_filter='BM_list_with_a_slow_mount'
  run "$build" --benchmark_filter='BM_list_with_a_hung_share'
done
