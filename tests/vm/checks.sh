# The checks of the guest scenarios, sourced by tests/vm/vm_test.sh in the scenario's
# output folder (see tests/vm/run_guest.sh for what it holds). check_NAME checks scenario
# NAME; every check prints one line, and "figure:" lines give the measured values.
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
failures=0

expect() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAIL: $what"
    failures=$((failures + 1))
  fi
}

report() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed; the run is in $PWD"
    exit 1
  fi
}

figure() { echo "figure: $*"; }

# ---- Reading the results ----

# The guest-side file of the run NAME: out, err, rc, trace.
run_file() { echo "results/${2:-run}.$1"; }
exit_code_is() { [ "$(cat "$(run_file rc "${2:-run}")")" = "$1" ]; }
output_has() { grep -q -F -- "$1" "$(run_file out "${2:-run}")"; }
errors_have() { grep -q -F -- "$1" "$(run_file err "${2:-run}")"; }
trace_has() { grep -q -F -- "$1" "$(run_file trace "${2:-run}")"; }

# The RTS and DTR settings the radio saw once it was plugged in, one a line ("RTS on, DTR
# off"), from radiosim's log of port KIND.
line_changes() {
  sed -n '/radiosim: radio plugged in/,$ s/^[0-9.]* line: \(RTS o[nf]*, DTR o[nf]*\)$/\1/p' \
    "$1.radio.log"
}

# The times (CLOCK_MONOTONIC seconds) of the radio log lines of KIND that contain TEXT.
log_times() { grep -F -- "$2" "$1.radio.log" | awk '{print $1}'; }
# Milliseconds from the first line with TEXT1 to the first after it with TEXT2.
log_interval_ms() {
  awk -v a="$2" -v b="$3" 'start == "" && index($0, a) {start = $1; next}
    start != "" && index($0, b) {printf "%.3f\n", ($1 - start) * 1000; exit}' "$1.radio.log"
}

# The radio's flash holds the HEX file's image.
flash_holds() {
  "$build_dir/tools/hex_image" "$2" "$1.expected.bin" >/dev/null && cmp -s "$1.expected.bin" "$1.flash.bin"
}

# The radio's EEPROM at the end is the personality radprog saved before the flashing, and
# that copy is radiosim's generated 6k personality (byte i is 7 i + 3).
eeprom_intact() {
  local saved
  saved=$(ls results/personalities/*.bin 2>/dev/null | head -n 1)
  [ -n "$saved" ] && cmp -s "$saved" "$1.eeprom.bin" &&
    LC_ALL=C awk 'BEGIN {for (i = 0; i < 6144; i++) printf "%c", (i * 7 + 3) % 256}' </dev/null |
    LC_ALL=C cmp -s - "$saved"
}

# The UART line of the guest's /proc/tty/driver/serial in FILE drives RTS and DTR.
uart_drives_rts_dtr() { grep -q 'RTS' "results/$1" && grep -q 'DTR' "results/$1"; }
uart_drives_neither() { ! grep -q 'RTS\|DTR' "results/$1"; }

# The changes a flashing makes, RTS first at each switching: open (both on), Vpp on, Vpp off.
expected_flashing_lines() {
  printf '%s\n' "RTS on, DTR on" "RTS off, DTR on" "RTS off, DTR off" "RTS on, DTR off" \
    "RTS on, DTR on"
}

# ---- The scenarios ----

check_flash_8250() {
  local hex=$source_dir/examples/demo_firmware.hex
  expect "radprog ended with exit code 0" exit_code_is 0
  expect "the port is COM2's default device, /dev/ttyS1" trace_has "OPEN COM2 /dev/ttyS1 at 9600 bit/s"
  expect "radprog says the radio is programmed" output_has "Radio programmed."
  expect "radprog says the EEPROM was not corrupted" output_has "The eeprom was not corrupted"
  expect "the flash holds the file" flash_holds serial "$hex"
  expect "the EEPROM is the personality saved before" eeprom_intact serial
  expect "the radio saw RTS then DTR at each switching, and nothing else" \
    diff <(line_changes serial) <(expected_flashing_lines)
  expect "Vpp went on once and off once" \
    test "$(log_times serial 'vpp on' | wc -l) $(log_times serial 'vpp off' | wc -l)" = "1 1"
  expect "the 8250 drove neither line before the open" uart_drives_neither serial.before
  expect "the 8250 drives RTS and DTR after the close" uart_drives_rts_dtr serial.after
  figure "Vpp on for $(log_interval_ms serial 'vpp on' 'vpp off') ms;" \
    "RTS off to DTR off $(log_interval_ms serial 'line: RTS off, DTR on' 'line: RTS off, DTR off') ms;" \
    "run $(awk '/ticks  CLOSE/ {print $1; exit}' "$(run_file trace)") ms"
}
