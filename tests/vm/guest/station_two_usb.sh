# host-port: usb
# host-port: cdc-acm
# host-timeout: 540
# Two plug slots at once: a on the FTDI adapter (/dev/ttyUSB0, added through QEMU's
# monitor), b on an emulated CDC-ACM device (/dev/ttyACM0, powered by the chip emulator).
# Both adapters are removed before the station starts and added once it waits; the two
# radios are flashed side by side, each through its own slot.
. /scenarios/lib.sh
for device in /dev/ttyUSB0 /dev/ttyACM0; do
  wait_for_path $device 30 || { echo "$device not there" >boot.error; exit 1; }
done
host unplug usb
host unplug cdc-acm
for device in /dev/ttyUSB0 /dev/ttyACM0; do
  wait_for_path $device 60 gone || { echo "$device still there" >unplug.error; exit 1; }
done
start_station --plug a --plug b /data/demo_firmware.hex a=/dev/ttyUSB0 b=/dev/ttyACM0
for slot in a b; do
  wait_for_lines station.out 60 "slot $slot phase waiting" 1 || give_up wait$slot "$slot does not wait"
done
host plug usb
host plug cdc-acm
for slot in a b; do
  wait_for_lines station.out 300 "slot $slot phase remove" 1 || give_up run$slot "no result on $slot"
done
stop_station
