# host-port: usb --corrupt 10
# A flashing that corrupts ten bytes of the personality, and its restore.
. /scenarios/lib.sh
wait_for_path /dev/ttyUSB0 30
RADPROG_COM1=/dev/ttyUSB0 run_radprog /data/demo_firmware.hex
