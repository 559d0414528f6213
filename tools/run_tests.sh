#!/usr/bin/env bash
# Builds radprog, radiosim and every test, then runs all tests with CTest.
#   tools/run_tests.sh                 the normal build (preset "default", in build/)
#   SANITIZE=ON tools/run_tests.sh     the same tests under AddressSanitizer and UBSan
#                                      (preset "asan", in build-asan/)
# BUILD_DIR puts the build elsewhere. The generator and the settings come from
# CMakePresets.json, as for every other script.
set -euo pipefail
cd "$(dirname "$0")/.."
case ${SANITIZE:-OFF} in
  ON) preset=asan build_dir=${BUILD_DIR:-build-asan} ;;
  *) preset=default build_dir=${BUILD_DIR:-build} ;;
esac
cmake --preset "$preset" -B "$build_dir" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(( $(nproc) < 4 ? 4 : $(nproc) ))" --timeout 300
