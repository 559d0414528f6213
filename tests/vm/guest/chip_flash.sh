# host-port: @CHIP@ --wake-after-break
# A whole flashing through an emulated USB chip with a radio that wakes only after a break,
# and the driver's latency timer (where it has one) before, during and after.
. /scenarios/lib.sh
wait_for_path $DEVICE 30
latency=/sys/bus/usb-serial/devices/${DEVICE#/dev/}/latency_timer
[ -e $latency ] || latency=/dev/null
cat $latency >latency.before
export RADPROG_COM1=$DEVICE
start_radprog /data/demo_firmware.hex
wait_for_text run.out 60 "Programming part"
cat $latency >latency.during
finish_radprog
cat $latency >latency.after
