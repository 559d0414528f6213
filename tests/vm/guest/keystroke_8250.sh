# host-port: serial --corrupt 10 --fail-restores 20
# host-paced: serial
# A keystroke while a personality restore is being sent, on a port whose settings before
# the run were 1200 bit/s: radprog ends at once, and what it had queued leaves before the
# old settings are back.
. /scenarios/lib.sh
stty -F /dev/ttyS1 1200 -hupcl
export RADPROG_COM1=/dev/ttyS1
run_radprog_with_key "Reprogramming" 300000 /data/demo_firmware.hex
uart_line 1 >serial.after
