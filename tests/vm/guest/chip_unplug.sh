# host-port: @CHIP@
# The emulated adapter pulled during the records (Vpp on) and plugged back: radprog
# reports the loss; a run on the freshly enumerated adapter sets RTS and DTR on at its open
# and leaves them on at its close.
. /scenarios/lib.sh
wait_for_path $DEVICE 30
export RADPROG_COM1=$DEVICE
start_radprog /data/demo_firmware.hex
wait_for_text run.out 60 "Programming part"
host unplug
wait_for_path $DEVICE 20 gone || echo "$DEVICE still there" >unplug.error
finish_radprog
host plug
wait_for_path $DEVICE 30 || echo "$DEVICE not back" >plug.error
NAME=again RADPROG=radprog-personality run_radprog save /results/again.bin
