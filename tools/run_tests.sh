#!/usr/bin/env bash
# Builds radprog, radiosim and every test, then runs all tests with CTest.
#   tools/run_tests.sh                 the normal build (preset "default", in build/)
#   SANITIZE=ON tools/run_tests.sh     the same tests under AddressSanitizer and UBSan
#                                      (preset "asan", in build-asan/)
#   tools/run_tests.sh --install       the same (kept for scripts that give it)
# The guest tests (label vm, tests/vm) are left out: .ci/run runs them.
# BUILD_DIR puts the build elsewhere. The generator and the settings come from
# CMakePresets.json, as for every other script. First the packages the build and the tests
# need (tools/packages): as root it installs those missing; as another user a missing one
# ends the script at once, named on one line with the one command that installs it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --install ]; then shift; fi
tools/setup.sh build tests
case ${SANITIZE:-OFF} in
  ON) preset=asan build_dir=${BUILD_DIR:-build-asan} ;;
  *) preset=default build_dir=${BUILD_DIR:-build} ;;
esac
cmake --preset "$preset" -B "$build_dir" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)"
ctest --test-dir "$build_dir" --label-exclude '^vm$' --output-on-failure --parallel "$(( $(nproc) < 4 ? 4 : $(nproc) ))" --timeout 300
