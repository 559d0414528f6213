#!/usr/bin/env bash
# Builds radprog, radiosim and the benchmark in Release (in build-bench/ unless BUILD_DIR
# says otherwise) and runs the benchmark; its arguments go to radprog_bench, e.g.
#   bench/run_bench.sh --only programming,paced-115200
# (bench/run_bench.sh --help lists them). It prints a table and never fails on a figure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" --preset bench -B "$build_dir" >/dev/null
cmake --build "$build_dir" --target radprog radiosim radprog_bench trace_render_bench >/dev/null
exec "$build_dir/bench/radprog_bench" "$@"
