# host-port: usb
# host-loop: usb
# The lines check through the FTDI adapter, with a plug that loops RTS to CTS and DTR to DSR
# and no meter (each answer "s").
. /scenarios/lib.sh
wait_for_path /dev/ttyUSB0 30
export RADPROG_COM1=/dev/ttyUSB0
printf 's\ns\ns\ns\n' >/tmp/answers
RADPROG=radprog-check KEYS=/tmp/answers run_radprog lines
