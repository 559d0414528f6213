#!/usr/bin/env bash
# Builds radprog, radiosim and every test, then runs all tests with CTest.
#   tools/run_tests.sh                 the normal build, in build/
#   BUILD_DIR=build-asan SANITIZE=ON tools/run_tests.sh
#                                      the same tests under AddressSanitizer and UBSan
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B "$build_dir" "${generator[@]}" -DRADPROG_SANITIZE="${SANITIZE:-OFF}" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(( $(nproc) < 4 ? 4 : $(nproc) ))" --timeout 300
