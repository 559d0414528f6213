# host-port: usb
# host-timeout: 540
# host-line-log: usb
# A plug slot on the FTDI adapter's device: radprog-station waits for /dev/ttyUSB0, the
# adapter is added through QEMU's monitor and the radio flashed; removed, the slot waits
# again; added again (the next radio), flashed again. Then the station is stopped. The
# guest has no udev, so the slot names the kernel's own device, which devtmpfs makes and
# removes with the adapter.
. /scenarios/lib.sh
wait_for_path /dev/ttyUSB0 30
host unplug
wait_for_path /dev/ttyUSB0 60 gone || echo "ttyUSB0 still there" >unplug.error
start_station --plug a /data/demo_firmware.hex a=/dev/ttyUSB0
wait_for_lines station.out 60 "slot a phase waiting" 1 || give_up wait1 "no waiting"
host plug
wait_for_lines station.out 200 "slot a phase remove" 1 || give_up run1 "no first result"
host unplug
wait_for_lines station.out 60 "slot a phase waiting" 2 || give_up wait2 "no waiting again"
host plug
wait_for_lines station.out 200 "slot a phase remove" 2 || give_up run2 "no second result"
stop_station
