#!/usr/bin/env bash
# Boots the test guest (tests/vm/build_guest.sh) with one scenario and collects what it
# left. For each "# host-port: KIND [radiosim options]" line of the scenario a radiosim runs
# on a pseudo-terminal of its own and the guest gets a port on it: KIND "serial" is the
# guest's ttyS1 (the 8250 driver), "usb" an FTDI adapter on an xHCI controller (/dev/ttyUSB0
# through ftdi_sio). QEMU runs with the line logger preloaded, which answers its modem-line
# requests on those terminals and hands every RTS and DTR change to the radiosim. With a
# "# host-paced: serial" line, the UART's bytes also take their transmit time (see
# tests/vm/qemu_line_log.cpp); QEMU's UART on its own sends each byte at once. With a
# "# host-loop: KIND" line, port KIND has a plug that loops RTS to CTS and DTR to DSR (the
# logger answers the input lines so); without one, CTS, DSR and CD read as on. With a
# "# host-line-log: serial" line, the logger keeps the line log of the UART's terminal:
# every byte QEMU sent the radio and every setting it made, in order, with times.
#   tests/vm/run_guest.sh BUILD_DIR SCENARIO OUT_DIR
# OUT_DIR receives: console.log (the guest's console), qemu-trace.log (QEMU's UART and
# USB serial trace events, with times), monitor.log, results/ (the guest's /results, among
# it scenario.rc), and for each port KIND: KIND.radio.log (radiosim's log with times),
# KIND.flash.bin, KIND.eeprom.bin, KIND.radiosim.err, and KIND.line.log where asked for
# (its lines: "<seconds> byte HH", "<seconds> lines <rts> <dtr>", "<seconds> break",
# "<seconds> rate <bit/s>"; see tests/vm/qemu_line_log.cpp). The console lines "@@vm unplug" and
# "@@vm plug" remove and add the USB adapter through QEMU's monitor. With two USB ports (the
# FTDI adapter and an emulated chip), "@@vm unplug KIND" and "@@vm plug KIND" name the one. Everything this script
# starts has ended when it returns; it exits 0 when the guest finished its scenario.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "${1:?usage: run_guest.sh BUILD_DIR SCENARIO OUT_DIR}" && pwd)
scenario=${2:?usage: run_guest.sh BUILD_DIR SCENARIO OUT_DIR}
out=${3:?usage: run_guest.sh BUILD_DIR SCENARIO OUT_DIR}
script=$here/guest/$scenario.sh
# A scenario NAME_CHIP runs guest/chip_NAME.sh on the emulated chip CHIP, whose name takes
# the place of @CHIP@ in the script's host lines.
chip_kind=
if [ ! -f "$script" ] && [ -f "$here/guest/chip_${scenario%_*}.sh" ]; then
  chip_kind=${scenario##*_}
  script=$here/guest/chip_${scenario%_*}.sh
fi
[ -f "$script" ] || { echo "run_guest.sh: no scenario $script" >&2; exit 2; }
host_lines() { sed -n "s/^# host-$1: *//p" "$script" | sed "s/@CHIP@/$chip_kind/g"; }
command -v qemu-system-x86_64 >/dev/null ||
  { echo "run_guest.sh: qemu-system-x86_64 is missing (Debian package qemu-system-x86)" >&2; exit 1; }
guest=$build_dir/vm/guest
radiosim=$build_dir/tools/radiosim
logger=$build_dir/tests/vm/libqemu_line_log.so
chip=$build_dir/tests/vm/usb_chip
chip_pid=
declare -A chip_pids=() usb_devices=()
xhci=
# One xHCI controller carries every USB port.
add_xhci() { [ -n "$xhci" ] || qemu_args+=(-device qemu-xhci,id=xhci); xhci=1; }
for file in "$guest/vmlinuz" "$guest/initrd" "$radiosim" "$logger"; do
  [ -f "$file" ] || { echo "run_guest.sh: $file is missing (build it first)" >&2; exit 1; }
done
timeout_seconds=$(host_lines timeout)
timeout_seconds=${timeout_seconds:-150}

rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
# Sockets have a short path limit: they live in a folder of their own under /tmp.
sockets=$(mktemp -d /tmp/radprog-vm.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$sockets"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

qemu_args=(-accel tcg -cpu max -m 256 -smp 1 -display none -no-reboot -nodefaults
           -kernel "$guest/vmlinuz" -initrd "$guest/initrd"
           -append "console=ttyS0 quiet panic=-1 radprog.scenario=$(basename "$script" .sh) radprog.chip=$chip_kind"
           -serial stdio -msg timestamp=on)
line_map=
usb_device=
n=0
while read -r kind options; do
  n=$((n + 1))
  sock=$sockets/$kind.sock
  # shellcheck disable=SC2086
  "$radiosim" --log-times --log "$out/$kind.radio.log" --flash-out "$out/$kind.flash.bin" \
    --eeprom-out "$out/$kind.eeprom.bin" --line-events "$sock" $options \
    >"$out/$kind.radiosim.out" 2>"$out/$kind.radiosim.err" </dev/null &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$out/$kind.radiosim.out" ] && break
    sleep 0.05
  done
  pty=$(head -n 1 "$out/$kind.radiosim.out")
  [ -n "$pty" ] || { echo "run_guest.sh: radiosim for $kind printed no line" >&2; exit 1; }
  looped=
  if host_lines loop | grep -q -x "$kind"; then looped=1; fi
  case $kind in
    ft232r|ch340|cp2102|pl2303|cdc-acm)
      # An emulated chip between QEMU's usb-redir device and radiosim's terminal.
      [ -x "$chip" ] || { echo "run_guest.sh: $chip is missing (Debian package libusbredirparser-dev)" >&2; exit 1; }
      "$chip" --chip "$kind" --usbredir "$sockets/$kind.usb" --line "$pty" --line-events "$sock" \
        --log "$out/$kind.chip.log" ${looped:+--loop} \
        >"$out/$kind.chip.out" 2>"$out/$kind.chip.err" </dev/null &
      pids+=($!)
      chip_pid=$!
      for _ in $(seq 100); do
        [ -s "$out/$kind.chip.out" ] && break
        sleep 0.05
      done
      [ -s "$out/$kind.chip.out" ] || { echo "run_guest.sh: the $kind chip did not start" >&2; exit 1; }
      chip_pids[$kind]=$chip_pid
      usb_device="usb-redir,id=adapter-$kind,bus=xhci.0,chardev=radio$n"
      usb_devices[$kind]=$usb_device
      add_xhci
      qemu_args+=(-chardev "socket,id=radio$n,path=$sockets/$kind.usb" -device "$usb_device")
      continue ;;
  esac
  line_map+="${line_map:+,}$pty=$sock"
  if host_lines paced | grep -q -x "$kind"; then line_map+="=paced"; fi
  if [ -n "$looped" ]; then line_map+="=loop"; fi
  if host_lines line-log | grep -q -x "$kind"; then line_map+="=log"; fi
  qemu_args+=(-chardev "serial,id=radio$n,path=$pty")
  case $kind in
    serial) qemu_args+=(-serial "chardev:radio$n") ;;
    usb)
      usb_device="usb-serial,id=adapter,bus=xhci.0,chardev=radio$n"
      usb_devices[$kind]=$usb_device
      add_xhci
      qemu_args+=(-device "$usb_device") ;;
    *) echo "run_guest.sh: unknown port kind $kind" >&2; exit 2 ;;
  esac
done < <(host_lines port)

truncate -s 16M "$out/results.img"
qemu_args+=(-drive "file=$out/results.img,format=raw,if=virtio")
mkfifo "$sockets/monitor.in" "$sockets/monitor.out"
qemu_args+=(-chardev "pipe,id=monitor,path=$sockets/monitor" -mon chardev=monitor,mode=readline)
cat >"$sockets/trace-events" <<'EOF'
serial_write
serial_update_parameters
usb_serial_*
EOF
qemu_args+=(-trace "events=$sockets/trace-events,file=$out/qemu-trace.log")

# The monitor's answers are kept; reading them keeps QEMU from blocking on them.
cat "$sockets/monitor.out" >"$out/monitor.log" &
monitor_reader=$!

started=$(date +%s.%N)
LD_PRELOAD=$logger RADPROG_VM_LINES=$line_map \
  qemu-system-x86_64 "${qemu_args[@]}" </dev/null >"$out/console.log" 2>"$out/qemu.err" &
qemu=$!
pids+=("$qemu")

monitor() { echo "$*" >"$sockets/monitor.in"; echo "$(date +%s.%N) $*" >>"$out/monitor.sent"; }
handled=0
deadline=$(( $(date +%s) + timeout_seconds ))
while kill -0 "$qemu" 2>/dev/null; do
  if [ "$(date +%s)" -ge "$deadline" ]; then
    echo "run_guest.sh: the guest did not finish $scenario within ${timeout_seconds} s" >&2
    kill "$qemu" 2>/dev/null || true
    break
  fi
  mapfile -t requests < <(grep -a -o '@@vm \(unplug\|plug\)\( [a-z0-9-]*\)\?' "$out/console.log" || true)
  while [ "$handled" -lt "${#requests[@]}" ]; do
    request=${requests[$handled]#@@vm }
    target=${request#* }
    [ "$target" != "$request" ] || target=
    pid=$chip_pid
    device=$usb_device
    if [ -n "$target" ]; then
      pid=${chip_pids[$target]:-}
      device=${usb_devices[$target]:-}
    fi
    case ${request%% *} in
      unplug)
        if [ -n "$pid" ]; then kill -USR1 "$pid"; else monitor "device_del adapter"; fi ;;
      plug)
        if [ -n "$pid" ]; then kill -USR2 "$pid"; else monitor "device_add $device"; fi ;;
    esac
    handled=$((handled + 1))
  done
  sleep 0.05
done
status=0
wait "$qemu" || status=$?
echo "$started $(date +%s.%N)" >"$out/boot.times"
for log in "$sockets"/*.sock.log; do
  [ -f "$log" ] || continue
  name=${log##*/}
  cp "$log" "$out/${name%.sock.log}.line.log"
done
# The radiosims end when QEMU closes their terminals; their files are written then.
for pid in "${pids[@]}"; do
  [ "$pid" = "$qemu" ] && continue
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
done
kill "$monitor_reader" 2>/dev/null || true
wait "$monitor_reader" 2>/dev/null || true

mkdir -p "$out/results"
tar xf "$out/results.img" -C "$out/results" 2>/dev/null || true
rm -f "$out/results.img"
if [ ! -f "$out/results/scenario.rc" ]; then
  echo "run_guest.sh: the guest left no results (QEMU exit status $status); its console:" >&2
  tail -n 30 "$out/console.log" >&2
  cat "$out/qemu.err" >&2
  exit 1
fi
