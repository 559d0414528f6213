# host-port: usb
# The FTDI adapter pulled during the watchdog wait (Vpp on) and plugged back: radprog
# reports the loss; a run on the freshly enumerated adapter sets RTS and DTR on at its open
# and leaves them on at its close.
. /scenarios/lib.sh
wait_for_path /dev/ttyUSB0 30
export RADPROG_COM1=/dev/ttyUSB0
start_radprog /data/demo_firmware.hex
wait_for_text run.out 60 "Waiting out a couple"
host unplug
wait_for_path /dev/ttyUSB0 20 gone || echo "ttyUSB0 still there" >unplug.error
finish_radprog
host plug
wait_for_path /dev/ttyUSB0 30 || echo "ttyUSB0 not back" >plug.error
NAME=again RADPROG=radprog-personality run_radprog save /results/again.bin
