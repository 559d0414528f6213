# host-port: @CHIP@
# SIGKILL during the records, while Vpp is on, through an emulated USB chip: only a
# process that outlives radprog can set RTS and DTR on again.
. /scenarios/lib.sh
wait_for_path $DEVICE 30
export RADPROG_COM1=$DEVICE
start_radprog /data/demo_firmware.hex
wait_for_text run.out 60 "Programming part"
kill -KILL "$radprog_pid"
finish_radprog
sleep 3
