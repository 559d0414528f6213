# host-port: serial --slow-erase 5
# host-paced: serial
# SIGTERM while the loader erases: the run ends through its own path, and the driver
# drives RTS and DTR afterwards.
. /scenarios/lib.sh
export RADPROG_COM1=/dev/ttyS1
start_radprog /data/demo_firmware.hex
wait_for_text run.out 60 "Erasing flash part"
uart_line 1 >serial.during
kill -TERM "$radprog_pid"
finish_radprog
uart_line 1 >serial.after
