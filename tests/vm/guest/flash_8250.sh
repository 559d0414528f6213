# host-port: serial --wake-after-break
# host-paced: serial
# A whole flashing through the 8250 driver on the default device of port 2, with a radio
# that wakes only after a break.
. /scenarios/lib.sh
uart_line 1 >serial.before
unset RADPROG_COM2
run_radprog /data/demo_firmware.hex -2
uart_line 1 >serial.after
