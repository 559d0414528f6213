# host-port: usb
# A whole flashing through the FTDI adapter, with its latency timer before, during and after.
. /scenarios/lib.sh
wait_for_path /dev/ttyUSB0 30
latency=/sys/bus/usb-serial/devices/ttyUSB0/latency_timer
cat $latency >latency.before
export RADPROG_COM1=/dev/ttyUSB0
start_radprog /data/demo_firmware.hex
wait_for_text run.out 60 "Programming part"
cat $latency >latency.during
finish_radprog
cat $latency >latency.after
