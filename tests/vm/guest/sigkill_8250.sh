# host-port: serial
# host-paced: serial
# SIGKILL during the watchdog wait, while Vpp is on: no code of radprog's runs, so only a
# process that outlives it can set RTS and DTR on again.
. /scenarios/lib.sh
export RADPROG_COM1=/dev/ttyS1
start_radprog /data/demo_firmware.hex
wait_for_text run.out 60 "Waiting out a couple"
uart_line 1 >serial.during
kill -KILL "$radprog_pid"
finish_radprog
sleep 3
uart_line 1 >serial.after
