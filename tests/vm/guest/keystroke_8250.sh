# host-port: serial --corrupt 10 --fail-restores 20
# host-paced: serial
# A keystroke while a personality restore is being sent, on a port whose settings before
# the run were 1200 bit/s: radprog ends at once, and what it had queued leaves before the
# old settings are back.
. /scenarios/lib.sh
stty -F /dev/ttyS1 1200 -hupcl
export RADPROG_COM1=/dev/ttyS1
mkfifo /tmp/keys
KEYS=/tmp/keys start_radprog /data/demo_firmware.hex
exec 3>/tmp/keys
wait_for_text run.out 120 "Reprogramming"
usleep 300000
printf k >&3
finish_radprog
exec 3>&-
uart_line 1 >serial.after
