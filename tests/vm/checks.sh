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
  expect "radprog's trace has two breaks of 25 ticks" \
    test "$(trace_break_ticks | tr '\n' ' ')" = "25 25 "
  expect "the radio saw both breaks" test "$(grep -c 'firmware: break' serial.radio.log)" = 2
  # A break can come out longer on a loaded machine, never shorter.
  expect "the UART held each break for at least 24 ticks" \
    test "$(uart_breaks | awk '$3 >= 24' | wc -l)" = 2
  figure "Vpp on for $(log_interval_ms serial 'vpp on' 'vpp off') ms;" \
    "RTS off to DTR off $(log_interval_ms serial 'line: RTS off, DTR on' 'line: RTS off, DTR off') ms;" \
    "run $(awk '/ticks  CLOSE/ {print $1; exit}' "$(run_file trace)") ms"
  figure "breaks on the UART: $(uart_breaks | tr '\n' ';')"
}

# The length in ticks of each break in radprog's trace.
trace_break_ticks() {
  awk '/BREAK on/ {on = $3} /BREAK off/ {print $3 - on}' "$(run_file trace)"
}

# The breaks on the guest's UARTs, from QEMU's trace of the line-control register: one line
# per break, its length in milliseconds and in clock ticks (65536 / 1193182 s each). Only the
# radio's UART ever sets the register's break bit (0x40).
uart_breaks() {
  awk '/serial_write write addr 0x03 val 0x/ {
      t = $1; sub(/^[0-9]*@/, "", t); sub(/:.*/, "", t)
      v = $NF; d = substr(v, 3, 1)
      on = index("4567cdefCDEF", d) > 0
      if (on && !was) start = t
      if (!on && was) printf "%.1f ms %.2f ticks\n", (t - start) * 1000, (t - start) * 1193182 / 65536
      was = on
    }' qemu-trace.log
}

# The rates the guest's drivers set, one a line, in order and without repeats: the 8250's
# from QEMU's UART (its divisor as a rate), the FTDI adapter's from QEMU's model of the chip.
uart_rates() { sed -n 's/.*serial_update_parameters baudrate=\([0-9]*\) .*/\1/p' qemu-trace.log | uniq; }
ftdi_rates() { sed -n 's/.*usb_serial_set_baud .* baud rate \([0-9]*\)$/\1/p' qemu-trace.log | uniq; }

# The FTDI latency timer values the adapter was told, in order.
ftdi_latencies() {
  sed -n 's/.*usb_serial_handle_control .* got control 0x4009, value 0x\([0-9a-f]*\)$/\1/p' qemu-trace.log
}

last_line_change() { line_changes "$1" | tail -n 1; }

check_flash_usb() {
  local hex=$source_dir/examples/demo_firmware.hex
  expect "radprog ended with exit code 0" exit_code_is 0
  expect "radprog says the radio is programmed" output_has "Radio programmed."
  expect "radprog says the EEPROM was not corrupted" output_has "The eeprom was not corrupted"
  expect "the flash holds the file" flash_holds usb "$hex"
  expect "the EEPROM is the personality saved before" eeprom_intact usb
  expect "the radio saw RTS then DTR at each switching, and nothing else" \
    diff <(line_changes usb) <(expected_flashing_lines)
  expect "the driver's latency timer reads 0 before, 1 during and 0 after the run" \
    test "$(cat results/latency.before results/latency.during results/latency.after | tr '\n' ' ')" = "0 1 0 "
  expect "the adapter was told latency 0 at the probe, 1 at the open and 0 at the close" \
    test "$(ftdi_latencies | tr '\n' ' ')" = "0 1 0 "
  figure "Vpp on for $(log_interval_ms usb 'vpp on' 'vpp off') ms;" \
    "RTS off to DTR off $(log_interval_ms usb 'line: RTS off, DTR on' 'line: RTS off, DTR off') ms;" \
    "run $(awk '/ticks  CLOSE/ {print $1; exit}' "$(run_file trace)") ms;" \
    "latency timer $(cat results/latency.before results/latency.during results/latency.after | paste -sd /)"
}

check_restore() {
  local kind=$1 hex=$source_dir/examples/demo_firmware.hex
  expect "radprog ended with exit code 0" exit_code_is 0
  expect "radprog says the EEPROM was restored" output_has "The eeprom has been restored"
  expect "the radio's corruption happened" grep -q 'eeprom: 10 bytes corrupted' "$kind.radio.log"
  expect "the flash holds the file" flash_holds "$kind" "$hex"
  expect "the EEPROM is the personality saved before" eeprom_intact "$kind"
  expect "the radio saw RTS then DTR at each switching, and nothing else" \
    diff <(line_changes "$kind") <(expected_flashing_lines)
  figure "from the restore's start to the line's close:" \
    "$(log_interval_ms "$kind" 'firmware: restore started' 'radiosim: line closed') ms"
}
check_restore_8250() { check_restore serial; }
check_restore_usb() { check_restore usb; }

# radprog-personality at each rate: the trace's rate, and what the driver set (the close puts
# the 9600 bit/s found at the open back between runs).
check_rates() {
  local kind=$1 rate said
  for rate in 9600 19200 57600 115200 28800 50000; do
    expect "the save at $rate bit/s ended with exit code 0" exit_code_is 0 "rate$rate"
    said=$(sed -n 's/.*OPEN COM1 [^ ]* at \([0-9]*\) bit\/s$/\1/p' "results/rate$rate.trace")
    figure "asked $rate bit/s, trace says $said bit/s"
  done
  expect "50000 bit/s is set as 57600 (115200 / 2), the others as asked" \
    test "$(for r in 9600 19200 57600 115200 28800 50000; do
              sed -n 's/.*OPEN COM1 [^ ]* at \([0-9]*\) bit\/s$/\1/p' "results/rate$r.trace"; done |
            tr '\n' ' ')" = "9600 19200 57600 115200 28800 57600 "
  figure "the driver set: $("${kind}_rates" | tr '\n' ' ')"
}
check_rates_8250() {
  check_rates uart
  # 28800 has no termios constant: the open sets B38400 and then the rate itself.
  expect "the 8250's divisors give exactly the rates radprog set" \
    test "$(uart_rates | tr '\n' ' ')" = \
    "9600 19200 9600 57600 9600 115200 9600 38400 28800 9600 57600 9600 "
}
check_rates_usb() {
  check_rates ftdi
  # The chip's divisor is 3 MHz over a multiple of 1/8: 57600 and 115200 come out near.
  expect "the FTDI divisors give the rates the chip can make nearest to radprog's" \
    test "$(ftdi_rates | tr '\n' ' ')" = \
    "9600 19200 9600 57553 9600 115384 9600 38400 28811 9600 57553 9600 "
}

check_sigterm_8250() {
  expect "radprog ended with exit code 0" exit_code_is 0
  expect "radprog names the signal" errors_have "SIGTERM"
  expect "radprog cancels the programming" output_has "Programming cancelled."
  expect "the 8250 drove neither line during the erase (Vpp on)" uart_drives_neither serial.during
  expect "the 8250 drives RTS and DTR after the exit" uart_drives_rts_dtr serial.after
  expect "the radio saw RTS then DTR at each switching, and nothing else" \
    diff <(line_changes serial) <(expected_flashing_lines)
  expect "the radio's Vpp went off" test "$(log_times serial 'vpp off' | wc -l)" = 1
  figure "from the erase command to Vpp off: $(log_interval_ms serial 'loader: erase' 'vpp off') ms"
}

check_sigkill_8250() {
  expect "radprog was killed" exit_code_is 137
  expect "the 8250 drove neither line during the watchdog wait (Vpp on)" uart_drives_neither serial.during
  expect "the 8250 drives RTS and DTR after radprog died" uart_drives_rts_dtr serial.after
  expect "the radio's last setting was RTS and DTR on" test "$(last_line_change serial)" = "RTS on, DTR on"
  figure "lines after the kill: $(sed 's/.*irq:3 //' results/serial.after)"
}

check_unplug_usb() {
  expect "the adapter went away and came back" test ! -e results/unplug.error -a ! -e results/plug.error
  expect "radprog reports the lost device" errors_have "serial device /dev/ttyUSB0 lost"
  expect "radprog says Vpp may still be on (the device was gone)" errors_have "Vpp may still be on"
  expect "the save on the adapter plugged back ended with exit code 0" exit_code_is 0 again
  expect "its open set RTS and DTR on, and its close left them on" \
    test "$(last_line_change usb)" = "RTS on, DTR on"
  figure "the radio's lines: $(line_changes usb | tr '\n' ';')"
  figure "radprog: $(grep -h 'lost\|Vpp may' "$(run_file err)" | tr '\n' ' ')"
}

# The bytes the radio had received when the rate $1 came back, and at the end.
bytes_at_rate() {
  sed -n "s/.* line: rate $1 bit\/s, \([0-9]*\) bytes received before it$/\1/p" "$2.radio.log" | tail -n 1
}
bytes_at_end() { sed -n 's/.*radiosim: \([0-9]*\) bytes received, .*/\1/p' "$1.radio.log"; }

check_keystroke_8250() {
  expect "radprog ended at once with exit code 1" exit_code_is 1
  expect "the keystroke came while a restore was sent" trace_has "KEY 6B |k|"
  expect "radprog gives the command that writes the saved copy back" errors_have "to restore it:"
  expect "the port's old rate, 1200 bit/s, came back at the close" test -n "$(bytes_at_rate 1200 serial)"
  expect "no byte reached the radio after the old rate was back" \
    test "$(bytes_at_rate 1200 serial)" = "$(bytes_at_end serial)"
  expect "the 8250 drives RTS and DTR after the exit" uart_drives_rts_dtr serial.after
  expect "the radio's last setting was RTS and DTR on" test "$(last_line_change serial)" = "RTS on, DTR on"
  figure "bytes when 1200 bit/s came back: $(bytes_at_rate 1200 serial); at the end: $(bytes_at_end serial)"
  figure "from the key to the close: $(awk '/KEY 6B/ {k = $1} /CLOSE COM1/ {print $1 - k " ms"}' "$(run_file trace)")"
}

# ---- The line log (tests/vm/run_guest.sh, "# host-line-log:") ----

# The restores of the file FILE on port KIND at RATE bit/s, as they went out on the line:
# each stretch of bytes sent while the line was at RATE is a run, walked from its block
# at address 0. For run I: "I whole N" (its blocks whole and right: "GD", 16, the next
# address, FILE's 16 bytes there), "I torn ..." with the bytes of a block that began and was
# not, "I after ..." with the bytes that followed its last whole block, and "I open" when
# the rate never changed back after it. Then "elsewhere N": the bytes that went out at
# another rate once the line had first been at RATE.
restores_on_line() {
  od -An -v -tx1 "$2" | tr -s ' ' '\n' | grep . | tr a-f A-F |
    awk -v at="$3" 'NR == FNR {file[NR - 1] = $1; next}
      function walk(   p, whole, address, ok, i, torn, after) {
        if (n == 0) return
        runs++
        for (p = 0; p + 4 < n; p++)
          if (b[p] b[p + 1] b[p + 2] b[p + 3] b[p + 4] == "4744100000") break
        whole = 0
        ok = 1
        for (; p + 1 < n && b[p] b[p + 1] == "4744"; p += 21) {
          address = whole * 16
          ok = p + 20 < n && b[p + 2] == "10" &&
               b[p + 3] b[p + 4] == sprintf("%02X%02X", int(address / 256), address % 256)
          for (i = 0; ok && i < 16; i++) ok = b[p + 5 + i] == file[address + i]
          if (!ok) {
            torn = ""
            for (i = p; i < n && i < p + 24; i++) torn = torn " " b[i]
            print runs " torn" torn
            break
          }
          whole++
        }
        print runs " whole " whole
        after = ""
        for (; ok && p < n; p++) after = after " " b[p]
        if (ok) print runs " after" after
        n = 0
      }
      $2 == "rate" && $3 != rate {if (rate == at) walk(); rate = $3; if (rate == at) seen = 1}
      $2 == "byte" {if (rate == at) b[n++] = $3; else if (seen) elsewhere++}
      END {if (n > 0) {walk(); print runs " open"}; print "elsewhere " elsewhere + 0}' \
      - <(awk '$2 == "byte" || $2 == "rate"' "$1.line.log")
}

check_restore_key_8250() {
  local walk run whole most=0 sum=0
  walk=$(restores_on_line serial results/restored.bin 1200)
  expect "the save before the restores ended with exit code 0" exit_code_is 0 save
  for run in 1 2 3; do
    expect "restore $run: radprog-personality ended with exit code 2 (not done)" exit_code_is 2 cut$run
    expect "restore $run: at 1200 bit/s" trace_has "OPEN COM1 /dev/ttyS1 at 1200 bit/s" cut$run
    expect "restore $run: the keystroke came while the blocks were sent" trace_has "KEY 6B |k|" cut$run
    expect "restore $run: the output is the cancel's: the restore began, the port closed" \
      sh -c "tail -n 1 '$(run_file out cut$run)' | grep -q -x 'Reprogramming current personality *Closing down port COM1'"
    expect "restore $run: the result line says it was not done and may be partly written" \
      errors_have "radprog-personality: result: not-done: restore was not done: the personality may be partly written; restore it again" cut$run
    whole=$(sed -n "s/^$run whole //p" <<<"$walk")
    expect "restore $run: cut short, some blocks went out and not all 384" \
      test "${whole:-0}" -ge 1 -a "${whole:-0}" -lt 384
    expect "restore $run: every block that began on the line went out whole, with its address and the file's bytes" \
      test -z "$(grep "^$run torn" <<<"$walk")"
    expect "restore $run: after its last block only G9 went out" \
      test "$(grep "^$run after" <<<"$walk")" = "$run after 47 39"
    sum=$((sum + ${whole:-0}))
    [ "${whole:-0}" -gt "$most" ] && most=${whole:-0}
    figure "restore $run: $whole blocks whole on the line;" \
      "from the key to the close $(awk '/KEY 6B/ {k = $1} /CLOSE COM1/ {print $1 - k " ms"}' "$(run_file trace cut$run)")" \
      "$(sed -n "s/^$run torn/; a block cut short:/p" <<<"$walk")"
  done
  expect "three restores went out on the line, each closed with the old rate put back" \
    test "$(grep -c ' whole ' <<<"$walk") $(grep -c ' open$' <<<"$walk")" = "3 0"
  expect "no byte went out at 300 bit/s: each close let its bytes leave before the old rate" \
    test "$(sed -n 's/^elsewhere //p' <<<"$walk")" = 0
  expect "Vpp never went on, and the lines ended with RTS and DTR on" \
    test "$(log_times serial 'vpp on' | wc -l) $(last_line_change serial)" = "0 RTS on, DTR on"
  expect "the radio wrote the blocks that went out whole, and no other" \
    test "$(grep -c 'firmware: GD block' serial.radio.log)" = "$sum"
  expect "the EEPROM holds the file's bytes in the blocks written and its old bytes past them" \
    sh -c "cmp -s -n $((most * 16)) serial.eeprom.bin results/restored.bin &&
           cmp -s -i $((most * 16)) serial.eeprom.bin results/saved.bin"
}

# The lines check's four steps as it printed them, each with the input lines it read: one
# line per step ("RTS off, DTR on: CTS off, DSR on, DCD off, RI off").
lines_check_steps() {
  sed -n '/^Step [1-4] of 4: /{s/^Step [1-4] of 4: //;N;s/\n  input lines: /: /;p}' \
    "$(run_file out)"
}

# What a plug that loops RTS to CTS and DTR to DSR shows in the four steps.
looped_steps() {
  printf '%s\n' "RTS off, DTR on: CTS off, DSR on, DCD off, RI off" \
    "RTS off, DTR off: CTS off, DSR off, DCD off, RI off" \
    "RTS on, DTR off: CTS on, DSR off, DCD off, RI off" \
    "RTS on, DTR on: CTS on, DSR on, DCD off, RI off"
}

check_loop() {
  local kind=$1
  expect "radprog-check ended with exit code 0" exit_code_is 0
  expect "the input lines followed RTS and DTR in each step" \
    diff <(lines_check_steps) <(looped_steps)
  expect "the plug is judged sound" \
    output_has "Plug: CTS follows RTS and DSR follows DTR: both lines reach the plug."
  expect "the check passed" output_has "Lines check passed."
  expect "the radio saw the four states, RTS before DTR, from both on to both on" \
    diff <(line_changes "$kind") <(expected_flashing_lines)
  figure "steps: $(lines_check_steps | tr '\n' ';')"
}
check_loop_8250() { check_loop serial; }
check_loop_usb() { check_loop usb; }

check_noloop_8250() {
  expect "radprog-check ended with exit code 2 (nothing checked)" exit_code_is 2
  expect "the input lines read CTS, DSR and CD on in each step" \
    test "$(lines_check_steps | sed 's/^[^:]*: //' | sort -u)" = "CTS on, DSR on, DCD on, RI off"
  expect "the check says the input lines did not change" output_has "The input lines did not change."
  expect "no plug is judged sound" sh -c "! grep -q -F 'both lines reach the plug' '$(run_file out)'"
  expect "the check did not pass" sh -c "! grep -q -F 'Lines check passed.' '$(run_file out)'"
  expect "the radio saw the four states, RTS before DTR, from both on to both on" \
    diff <(line_changes serial) <(expected_flashing_lines)
  figure "steps: $(lines_check_steps | tr '\n' ';')"
}

# ---- The emulated USB chips (tests/vm/usb_chip.cpp) ----

# The breaks the chip KIND held, one a line: its length in milliseconds and in ticks.
chip_breaks() {
  awk '/ break on$/ {on = $1} / break off$/ && on != "" {
      printf "%.1f ms %.2f ticks\n", ($1 - on) * 1000, ($1 - on) * 1193182 / 65536; on = ""}' \
    "$1.chip.log"
}

# The rates the chip KIND was set to, one a line, in order and without repeats.
chip_rates() { sed -n 's/^[0-9.]* rate \([0-9]*\) bit\/s .*/\1/p' "$1.chip.log" | uniq; }

# The latency timer values the chip KIND was told, in order.
chip_latencies() { sed -n 's/^[0-9.]* latency timer \([0-9]*\) ms$/\1/p' "$1.chip.log"; }

check_flash_chip() {
  local kind=$1 hex=$source_dir/examples/demo_firmware.hex
  expect "radprog ended with exit code 0" exit_code_is 0
  expect "radprog says the radio is programmed" output_has "Radio programmed."
  expect "radprog says the EEPROM was not corrupted" output_has "The eeprom was not corrupted"
  expect "the flash holds the file" flash_holds "$kind" "$hex"
  expect "the EEPROM is the personality saved before" eeprom_intact "$kind"
  expect "the radio saw RTS then DTR at each switching, and nothing else" \
    diff <(line_changes "$kind") <(expected_flashing_lines)
  expect "Vpp went on once and off once" \
    test "$(log_times "$kind" 'vpp on' | wc -l) $(log_times "$kind" 'vpp off' | wc -l)" = "1 1"
  figure "Vpp on for $(log_interval_ms "$kind" 'vpp on' 'vpp off') ms;" \
    "RTS off to DTR off $(log_interval_ms "$kind" 'line: RTS off, DTR on' 'line: RTS off, DTR off') ms;" \
    "run $(awk '/ticks  CLOSE/ {print $1; exit}' "$(run_file trace)") ms"
}

# A chip that sends breaks, with a radio that wakes only after one.
check_flash_breaks() {
  local kind=$1
  expect "radprog's trace has two breaks of 25 ticks" \
    test "$(trace_break_ticks | tr '\n' ' ')" = "25 25 "
  expect "the radio saw both breaks" test "$(grep -c 'firmware: break' "$kind.radio.log")" = 2
  # A break can come out longer on a loaded machine, never shorter.
  expect "the chip held each break for at least 24 ticks" \
    test "$(chip_breaks "$kind" | awk '$3 >= 24' | wc -l)" = 2
  figure "breaks on the chip: $(chip_breaks "$kind" | tr '\n' ';')"
}

check_chip_flash() {
  local kind=$1
  check_flash_chip "$kind"
  check_flash_breaks "$kind"
  if [ "$kind" = ft232r ]; then
    expect "the driver's latency timer reads 16 before, 1 during and 16 after the run" \
      test "$(cat results/latency.before results/latency.during results/latency.after | tr '\n' ' ')" = "16 1 16 "
    expect "the chip was told latency 16 at the probe, 1 at the open and 16 at the close" \
      test "$(chip_latencies ft232r | tr '\n' ' ')" = "16 1 16 "
  fi
}

# The rates each chip runs at for radprog's 9600 19200 57600 115200 28800 50000 (the close
# puts back the 9600 found at the open between runs; 28800 goes through B38400 first), as
# its divisor registers make them.
chip_expected_rates() {
  case $1 in
    ft232r | cp2102) echo "9600 19200 9600 57554 9600 115385 9600 38400 28812 9600 57554 9600 " ;;
    ch340) echo "9615 19231 9615 57692 9615 115385 9615 38462 28846 9615 57692 9615 " ;;
    pl2303 | cdc-acm) echo "9600 19200 9600 57600 9600 115200 9600 38400 28800 9600 57600 9600 " ;;
  esac
}

check_chip_rates() {
  local kind=$1 rate said
  for rate in 9600 19200 57600 115200 28800 50000; do
    expect "the save at $rate bit/s ended with exit code 0" exit_code_is 0 "rate$rate"
    said=$(sed -n 's/.*OPEN COM1 [^ ]* at \([0-9]*\) bit\/s$/\1/p' "results/rate$rate.trace")
    figure "asked $rate bit/s, trace says $said bit/s"
  done
  expect "50000 bit/s is set as 57600 (115200 / 2), the others as asked" \
    test "$(for r in 9600 19200 57600 115200 28800 50000; do
              sed -n 's/.*OPEN COM1 [^ ]* at \([0-9]*\) bit\/s$/\1/p' "results/rate$r.trace"; done |
            tr '\n' ' ')" = "9600 19200 57600 115200 28800 57600 "
  expect "the chip's divisors give the rates it can make nearest to radprog's" \
    test "$(chip_rates "$kind" | tr '\n' ' ')" = "$(chip_expected_rates "$kind")"
  figure "the chip ran at: $(chip_rates "$kind" | tr '\n' ' ')"
}

# How each chip's driver reports a break that comes back through the plug: counted
# (TIOCGICOUNT), or only the zero byte it reads as.
chip_break_back() {
  case $1 in
    ft232r | cdc-acm) echo "A break was sent and came back." ;;
    *) echo "A break was sent and came back (as a zero byte)." ;;
  esac
}

# What a loop plug shows through cdc-acm, which reports CTS as on whatever the device says.
cts_on_steps() {
  printf '%s\n' "RTS off, DTR on: CTS on, DSR on, DCD off, RI off" \
    "RTS off, DTR off: CTS on, DSR off, DCD off, RI off" \
    "RTS on, DTR off: CTS on, DSR off, DCD off, RI off" \
    "RTS on, DTR on: CTS on, DSR on, DCD off, RI off"
}

check_chip_loop() {
  local kind=$1
  if [ "$kind" = cdc-acm ]; then
    expect "radprog-check ended with exit code 2 (RTS not checked)" exit_code_is 2
    expect "CTS read on in every step, DSR followed DTR" diff <(lines_check_steps) <(cts_on_steps)
    expect "radprog-check names the driver that cannot show CTS" \
      output_has "CTS cannot be read on this port: its driver, cdc_acm, shows CTS on whatever the line does"
    expect "the plug is not blamed" sh -c "! grep -q -F 'CTS does not follow' '$(run_file out)'"
    expect "the radio saw the four states, RTS before DTR, from both on to both on" \
      diff <(line_changes "$kind") <(expected_flashing_lines)
    figure "steps: $(lines_check_steps | tr '\n' ';')"
  else
    check_loop "$kind"
  fi
  expect "the loopback check ended with exit code 0" exit_code_is 0 loopback
  expect "the pattern came back whole" output_has "The pattern came back whole" loopback
  expect "the break came back as the driver reports it" \
    output_has "$(chip_break_back "$kind")" loopback
  expect "the chip held the loopback's break" test "$(chip_breaks "$kind" | wc -l)" = 1
  figure "loopback: $(grep -h 'Round trip\|break' "$(run_file out loopback)" | tr '\n' ' ')"
  figure "the loopback's break on the chip: $(chip_breaks "$kind")"
}

# What radprog-check ports says of each chip's port: its chip and IDs, and the driver.
chip_port_usb() {
  case $1 in
    ft232r) echo "FTDI FT232R, USB 0403:6001" ;;
    ch340) echo "CH340, USB 1a86:7523" ;;
    cp2102) echo "CP210x, USB 10c4:ea60" ;;
    pl2303) echo "PL2303, USB 067b:2303" ;;
    cdc-acm) echo ": USB 1209:0001" ;;  # IDs radprog knows no chip by
  esac
}
chip_port_driver() {
  case $1 in
    ft232r) echo "ftdi_sio" ;;
    ch340) echo "ch341-uart" ;;
    cp2102) echo "cp210x" ;;
    pl2303) echo "pl2303" ;;
    cdc-acm) echo "cdc_acm" ;;
  esac
}

check_chip_ports() {
  local kind=$1 device=/dev/ttyUSB0 line
  [ "$kind" = cdc-acm ] && device=/dev/ttyACM0
  line=$(grep "^$device: " "$(run_file out ports)")
  expect "radprog-check ports ended with exit code 0 (nothing in the way)" exit_code_is 0 ports
  expect "the list has one line for $device" test "$(grep -c "^$device: " "$(run_file out ports)")" = 1
  expect "the line names the chip and its IDs" grep -q -F -- "$(chip_port_usb "$kind")" <<<"$line"
  expect "the line names the driver the kernel bound" \
    grep -q -F -- ", driver $(chip_port_driver "$kind");" <<<"$line"
  expect "the line says the setting of COM1 names it" grep -q -F "the setting of COM1 names it" <<<"$line"
  expect "the radio saw no line change: no port was opened" test -z "$(line_changes "$kind")"
  figure "ports: $(tr '\n' ' ' <"$(run_file out ports)" | sed 's/  */ /g')"
}

check_chip_unplug() {
  local kind=$1
  expect "the adapter went away and came back" test ! -e results/unplug.error -a ! -e results/plug.error
  expect "radprog reports the lost device" errors_have "lost"
  expect "radprog says Vpp may still be on (the device was gone)" errors_have "Vpp may still be on"
  expect "the chip lost power with both lines off" grep -q 'power off: lines RTS off, DTR off' "$kind.chip.log"
  # Vpp was on (both off) when the adapter went; both stay off until the new device's open.
  expect "the radio saw the switchings up to Vpp on, then both on at the new device's open" \
    diff <(line_changes "$kind") <(printf '%s\n' "RTS on, DTR on" "RTS off, DTR on" "RTS off, DTR off" "RTS on, DTR on")
  expect "the save on the adapter plugged back ended with exit code 0" exit_code_is 0 again
  expect "its open set RTS and DTR on, and its close left them on" \
    test "$(last_line_change "$kind")" = "RTS on, DTR on"
  figure "the radio's lines: $(line_changes "$kind" | tr '\n' ';')"
  figure "radprog: $(grep -h 'lost\|Vpp may' "$(run_file err)" | tr '\n' ' ')"
}

check_chip_sigkill() {
  local kind=$1
  expect "radprog was killed" exit_code_is 137
  expect "Vpp was on when radprog was killed" test "$(log_times "$kind" 'vpp on' | wc -l)" = 1
  expect "Vpp went off after the kill" test "$(log_times "$kind" 'vpp off' | wc -l)" = 1
  expect "the radio's last setting was RTS and DTR on" test "$(last_line_change "$kind")" = "RTS on, DTR on"
  figure "the radio's lines: $(line_changes "$kind" | tr '\n' ';')"
  figure "Vpp on for $(log_interval_ms "$kind" 'vpp on' 'vpp off') ms"
}

# The emulated chip's transmit queue in bytes.
chip_queue() {
  case $1 in
    ft232r | cdc-acm) echo 128 ;;
    ch340) echo 32 ;;
    cp2102) echo 640 ;;
    pl2303) echo 256 ;;
  esac
}

check_chip_keystroke() {
  local kind=$1 old=1200 late
  # The CH340's divisors make 1200 bit/s as 1202.
  [ "$kind" = ch340 ] && old=1202
  expect "radprog ended at once with exit code 1" exit_code_is 1
  expect "the keystroke came while a restore was sent" trace_has "KEY 6B |k|"
  expect "radprog gives the command that writes the saved copy back" errors_have "to restore it:"
  expect "the port's old rate, 1200 bit/s, came back at the close" test -n "$(bytes_at_rate $old "$kind")"
  late=$(( $(bytes_at_end "$kind") - $(bytes_at_rate $old "$kind") ))
  case $kind in
    ft232r | cp2102)
      # The driver's drain asks the chip whether its transmitter is empty.
      expect "no byte reached the radio after the old rate was back" test "$late" = 0 ;;
    *)
      # The driver's drain ends when its own queue is empty: what the chip still holds
      # leaves at the old rate. The close drained the driver's queue, so no more than that.
      expect "no more than the chip's queue ($(chip_queue "$kind") bytes) reached the radio after the old rate was back" \
        test "$late" -le "$(chip_queue "$kind")" ;;
  esac
  expect "the radio's last setting was RTS and DTR on" test "$(last_line_change "$kind")" = "RTS on, DTR on"
  figure "bytes when $old bit/s came back: $(bytes_at_rate $old "$kind"); at the end: $(bytes_at_end "$kind") ($late after it)"
  figure "from the key to the close: $(awk '/KEY 6B/ {k = $1} /CLOSE COM1/ {print $1 - k " ms"}' "$(run_file trace)")"
}

# ---- radprog-station ----
. "$source_dir/tests/vm/station_checks.sh"
