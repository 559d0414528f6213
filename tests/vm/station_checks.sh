# The checks of the radprog-station scenarios (guest/station_*.sh), sourced by checks.sh.
# The station's event lines are in results/station.out, one an event.

station_events() { cat results/station.out; }
# The slot's phases in order, on one line.
station_phases() { sed -n "s/^slot $1 phase //p" results/station.out | tr '\n' ' '; }
# The phases of a sound run, from its start to its result.
sound_run_phases() { echo "start backup check watchdog zero erase program check closing ended "; }
# The progress lines of N whole runs: 0/RECORDS to RECORDS/RECORDS each time.
whole_progress() {
  local i
  for i in $(seq "$1"); do seq 0 "$2" | sed "s|\$|/$2|"; done
}
station_records() { sed -n 's/^file .* records \([0-9]*\) sha256 .*/\1/p' results/station.out; }
radio_records() { grep -c 'loader: record .* ok$' "$1.radio.log"; }
# The Nth record of radprog's run log.
run_record() { sed -n "$1p" results/personalities/runs.jsonl; }

# The RTS and DTR settings in the line log of KIND (what QEMU set on the radio's line), one
# a line as line_changes gives them, repeats left out.
line_log_changes() {
  sed -n 's/^[0-9.]* lines \([01]\) \([01]\)$/\1 \2/p' "$1.line.log" | uniq |
    sed 's/^1/RTS on,/; s/^0/RTS off,/; s/ 1$/ DTR on/; s/ 0$/ DTR off/'
}
line_log_bytes() { grep -c ' byte ' "$1.line.log"; }

check_station_plug_usb() {
  local hex=$source_dir/examples/demo_firmware.hex records
  records=$(station_records)
  expect "each step came (no .error file)" test -z "$(ls results/*.error 2>/dev/null)"
  expect "the station names the file and its 144 records" test "$records" = 144
  expect "the slot waited, ran, waited for the removal and waited again, twice" \
    test "$(station_phases a)" = \
    "waiting $(sound_run_phases)remove waiting $(sound_run_phases)remove "
  expect "each run started on the adapter's device" \
    test "$(grep -c -x 'slot a start /dev/ttyUSB0' results/station.out)" = 2
  expect "each run's progress went from 0 to 144 records, one at a time" \
    diff <(sed -n 's/^slot a progress //p' results/station.out) <(whole_progress 2 "$records")
  expect "both runs ended programmed, exit 0" \
    test "$(grep '^slot a result ' results/station.out | sort | uniq -c | sed 's/^ *//')" = \
    "2 slot a result programmed exit 0"
  expect "the summary counts two radios programmed and names none left" \
    test "$(sed -n '/^summary/,$p' results/station.out)" = "summary programmed 2 failed 0"
  expect "the stop came while the slot waited for the removal" grep -q -x 'station stop 1' results/station.out
  expect "the station ended with exit status 0" test "$(cat results/station.rc)" = 0
  expect "the station said nothing on standard error" test ! -s results/station.err
  expect "the adapter was removed and added through the monitor twice" \
    test "$(awk '{print $2}' monitor.sent | tr '\n' ' ')" = "device_del device_add device_del device_add "
  expect "the radio took the file's records twice" test "$(radio_records usb)" = $((2 * records))
  expect "the radio was erased twice" test "$(grep -c 'loader: erase$' usb.radio.log)" = 2
  expect "the flash holds the file" flash_holds usb "$hex"
  expect "the EEPROM is the personality saved before" eeprom_intact usb
  expect "each run saved its copy" test "$(ls results/personalities/*.bin | wc -l)" = 2
  expect "Vpp went on and off twice" \
    test "$(log_times usb 'vpp on' | wc -l) $(log_times usb 'vpp off' | wc -l)" = "2 2"
  # The second open finds both lines still on.
  expect "the radio saw RTS then DTR at each switching of both runs, and nothing else" \
    diff <(line_changes usb) <(expected_flashing_lines; expected_flashing_lines | tail -n +2)
  expect "every byte the guest sent the radio reached it, and no other" \
    test "$(line_log_bytes usb)" = "$(bytes_at_end usb)"
  expect "the line log's settings are the ones the radio saw" \
    diff <(line_log_changes usb) <(line_changes usb)
  figure "phases: $(station_phases a)"
  figure "bytes to the radio: $(line_log_bytes usb) in the line log, $(bytes_at_end usb) received"
}

check_station_unplug_usb() {
  local hex=$source_dir/examples/demo_firmware.hex copy restore
  copy=$(sed -n 's/^slot a copy //p' results/station.out | head -n 1)
  restore="RADPROG_COM1='/dev/ttyUSB0' radprog-personality restore '$copy' -1 /9600"
  expect "each step came (no .error file)" test -z "$(ls results/*.error 2>/dev/null)"
  expect "the run lost during the erase ended at closing and the slot waited again; the next run was sound" \
    test "$(station_phases a)" = \
    "waiting start backup check watchdog zero erase closing ended remove waiting $(sound_run_phases)remove "
  expect "the lost run ended cancelled (exit 6), the next one programmed" \
    test "$(sed -n 's/^slot a result //p' results/station.out | tr '\n' ';')" = \
    "cancelled exit 6;programmed exit 0;"
  expect "radprog's run log says the device was lost before any record" \
    grep -q '"records_programmed":0,.*"result":"cancelled".*"abort_cause":"serial device /dev/ttyUSB0 lost' \
    <<<"$(run_record 1)"
  expect "the lost run's restore command writes its saved copy back" \
    grep -q -x -F "slot a restore $restore" results/station.out
  expect "when the slot waited again, the guardian was still trying the device's name" \
    grep -q 'radprog-guard' results/ps.waiting
  expect "the summary counts one programmed and one failed, and names the lost radio with its restore command" \
    test "$(sed -n '/^summary/,$p' results/station.out)" = \
    "$(printf '%s\n' "summary programmed 1 failed 1" "left a cancelled /dev/ttyUSB0 restore: $restore")"
  expect "the station ended with exit status 1 (a radio left)" test "$(cat results/station.rc)" = 1
  expect "the flash holds the file" flash_holds usb "$hex"
  expect "the EEPROM is the personality saved before" eeprom_intact usb
  expect "Vpp went on twice and off twice" \
    test "$(log_times usb 'vpp on' | wc -l) $(log_times usb 'vpp off' | wc -l)" = "2 2"
  # QEMU's adapter keeps its lines when removed: Vpp stays on until the device is back,
  # whose first open (the guardian's or the next run's) sets both on.
  expect "the radio saw Vpp on, both lines on once the adapter was back, then a whole flashing" \
    diff <(line_changes usb) <(printf '%s\n' "RTS on, DTR on" "RTS off, DTR on" "RTS off, DTR off" \
                               "RTS on, DTR on"; expected_flashing_lines | tail -n +2)
  figure "from the removal to the slot's waiting: $(awk '{print $1}' results/unplug.uptime results/waiting.uptime | paste -sd ' ' | awk '{printf "%.1f s", $2 - $1}')"
  figure "the lost run: $(run_record 1 | grep -o '"records_programmed":[0-9]*')"
}

# The CLOCK_MONOTONIC time of the first radio log line of KIND that contains TEXT.
first_log_time() { log_times "$1" "$2" | head -n 1; }

check_station_two_usb() {
  local hex=$source_dir/examples/demo_firmware.hex records slot kind device
  records=$(station_records)
  expect "each step came (no .error file)" test -z "$(ls results/*.error 2>/dev/null)"
  for slot in a b; do
    kind=usb device=/dev/ttyUSB0
    [ "$slot" = b ] && kind=cdc-acm device=/dev/ttyACM0
    expect "slot $slot waited, ran once on $device and waited for the removal" \
      test "$(station_phases $slot)" = "waiting $(sound_run_phases)remove "
    expect "slot $slot's run started on its own device" \
      test "$(sed -n "s/^slot $slot start //p" results/station.out)" = "$device"
    expect "slot $slot's progress went from 0 to $records records" \
      diff <(sed -n "s/^slot $slot progress //p" results/station.out) <(whole_progress 1 "$records")
    expect "slot $slot's run ended programmed, exit 0" \
      grep -q -x "slot $slot result programmed exit 0" results/station.out
    expect "the $kind radio took the file's records once" test "$(radio_records $kind)" = "$records"
    expect "the $kind radio's flash holds the file" flash_holds $kind "$hex"
    expect "the $kind radio's EEPROM is the personality saved before" eeprom_intact $kind
    expect "the $kind radio saw RTS then DTR at each switching, and nothing else" \
      diff <(line_changes $kind) <(expected_flashing_lines)
  done
  expect "the summary counts two radios programmed and names none left" \
    test "$(sed -n '/^summary/,$p' results/station.out)" = "summary programmed 2 failed 0"
  expect "the station ended with exit status 0" test "$(cat results/station.rc)" = 0
  expect "the FTDI adapter went and came through the monitor" \
    test "$(awk '{print $2}' monitor.sent | tr '\n' ' ')" = "device_del device_add "
  expect "the chip lost its power and got it back" \
    test "$(grep -o 'power o[nf]*' cdc-acm.chip.log | tail -n 2 | tr '\n' ' ')" = "power off power on "
  figure "Vpp on: usb $(first_log_time usb 'vpp on') to $(first_log_time usb 'vpp off')," \
    "cdc-acm $(first_log_time cdc-acm 'vpp on') to $(first_log_time cdc-acm 'vpp off') (CLOCK_MONOTONIC s)"
}
