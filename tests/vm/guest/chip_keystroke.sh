# host-port: @CHIP@ --corrupt 10 --fail-restores 20
# A keystroke while a personality restore is being sent through an emulated USB chip whose
# queue is full, on a port whose settings before the run were 1200 bit/s: radprog ends at
# once, and what it had queued leaves before the old settings are back.
. /scenarios/lib.sh
wait_for_path $DEVICE 30
stty -F $DEVICE 1200 -hupcl
export RADPROG_COM1=$DEVICE
run_radprog_with_key "Reprogramming" 300000 /data/demo_firmware.hex
