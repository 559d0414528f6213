# host-port: @CHIP@
# radprog-check ports on the kernel's own sysfs: the emulated chip's port with its USB IDs
# and driver, and the setting that names it. It opens no port.
. /scenarios/lib.sh
wait_for_path $DEVICE 30
export RADPROG_COM1=$DEVICE
NAME=ports RADPROG=radprog-check run_radprog ports
