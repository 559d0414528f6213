# host-port: serial
# host-paced: serial
# radprog-personality saves the personality at common and odd rates.
. /scenarios/lib.sh
wait_for_path /dev/ttyS1 30
export RADPROG_COM1=/dev/ttyS1 RADPROG=radprog-personality
for rate in 9600 19200 57600 115200 28800 50000; do
  NAME=rate$rate run_radprog save /results/rate$rate.bin /$rate
done
