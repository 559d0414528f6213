# host-port: usb --slow-erase 30
# host-timeout: 540
# A plug slot's adapter removed through QEMU's monitor during the erase (Vpp on; the radio
# takes 30 s for it, so the removal lands within it): the slot's run ends with the loss and
# the slot waits again; the adapter added again (the next radio) is flashed. Then the
# station is stopped.
. /scenarios/lib.sh
wait_for_path /dev/ttyUSB0 30
start_station --plug a /data/demo_firmware.hex a=/dev/ttyUSB0
wait_for_lines station.out 200 "slot a phase erase" 1 || give_up erase "no erase"
host unplug
cut -d' ' -f1 /proc/uptime >unplug.uptime
wait_for_path /dev/ttyUSB0 30 gone || give_up unplug "ttyUSB0 still there"
wait_for_lines station.out 150 "slot a phase waiting" 2 || give_up wait "no waiting after the loss"
cut -d' ' -f1 /proc/uptime >waiting.uptime
ps >ps.waiting
host plug
wait_for_lines station.out 300 "slot a phase remove" 2 || give_up run2 "no second result"
stop_station
