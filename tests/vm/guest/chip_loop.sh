# host-port: @CHIP@
# host-loop: @CHIP@
# The lines check through an emulated USB chip with a plug that loops RTS to CTS and DTR to
# DSR and no meter (each answer "s"), then its loopback test with the break.
. /scenarios/lib.sh
wait_for_path $DEVICE 30
export RADPROG_COM1=$DEVICE
printf 's\ns\ns\ns\n' >/tmp/answers
RADPROG=radprog-check KEYS=/tmp/answers run_radprog lines
NAME=loopback RADPROG=radprog-check run_radprog loopback
