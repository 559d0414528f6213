# host-port: serial --corrupt 10
# host-paced: serial
# A flashing that corrupts ten bytes of the personality, and its restore.
. /scenarios/lib.sh
wait_for_path /dev/ttyS1 30
RADPROG_COM1=/dev/ttyS1 run_radprog /data/demo_firmware.hex
