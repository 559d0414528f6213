#!/usr/bin/env bash
# One guest scenario as a test: boots it (tests/vm/run_guest.sh) into
# BUILD_DIR/vm/runs/SCENARIO and checks what the guest, the radio and QEMU saw.
#   tests/vm/vm_test.sh BUILD_DIR SCENARIO
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "$1" && pwd)
scenario=$2
out=$build_dir/vm/runs/$scenario
"$here/run_guest.sh" "$build_dir" "$scenario" "$out"
. "$here/checks.sh"
cd "$out"
# A scenario NAME_CHIP on an emulated chip: check_NAME_CHIP if there is one, else
# check_chip_NAME CHIP.
if declare -F "check_$scenario" >/dev/null; then
  "check_$scenario"
else
  "check_chip_${scenario%_*}" "${scenario##*_}"
fi
report
