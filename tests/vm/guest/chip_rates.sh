# host-port: @CHIP@
# radprog-personality saves the personality through an emulated USB chip at common and odd
# rates.
. /scenarios/lib.sh
wait_for_path $DEVICE 30
export RADPROG_COM1=$DEVICE RADPROG=radprog-personality
for rate in 9600 19200 57600 115200 28800 50000; do
  NAME=rate$rate run_radprog save /results/rate$rate.bin /$rate
done
