#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time from a copy of its seed
# corpus (the repository's corpus never grows here); prints each target's execution count
# and exits non-zero when a target crashed, keeping the crashing input.
#   fuzz/run_fuzzers.sh                    45 s per target, in build-fuzz/
#   FUZZ_SECONDS=600 fuzz/run_fuzzers.sh   longer
# Replay a kept input with: build-fuzz/fuzz/<target> <input>  (run_fuzzer also prints the
# run's console with RADPROG_FUZZ_SHOW=1).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-45}
targets=(hex_fuzzer run_fuzzer log_fuzzer)

# The preset names clang++-14; CXX, or a plain clang++ where that is missing, overrides it.
compiler=${CXX:-clang++-14}
command -v "$compiler" >/dev/null || compiler=clang++
cmake --preset fuzz -B "$build_dir" -DCMAKE_CXX_COMPILER="$compiler" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)" --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$build_dir/fuzz-artifacts"
status=0
for target in "${targets[@]}"; do
  cp -r "fuzz/corpus/$target" "$work/$target"
  log="$work/$target.log"
  if "$build_dir/fuzz/$target" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
      -artifact_prefix="$work/$target-" "$work/$target" >"$log" 2>&1; then
    runs=$(grep -a -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" | tail -1)
    echo "$target: ${runs:-no final count reported}"
  else
    echo "$target: FAILED"
    # From the first report on, without libFuzzer's own stack frames.
    sed -n '/INVARIANT BROKEN\|ERROR: \|runtime error/,$p' "$log" |
      grep -a -v -E 'fuzzer::|libc_start|_start \(|__sanitizer_print|pthread_kill|raise|abort' |
      head -80
    mkdir -p "$artifacts"
    for input in "$work/$target"-*; do
      [ -e "$input" ] || continue
      cp "$input" "$artifacts/"
      echo "kept $artifacts/$(basename "$input")"
    done
    status=1
  fi
done
exit $status
