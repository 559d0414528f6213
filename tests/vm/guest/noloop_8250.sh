# host-port: serial
# host-paced: serial
# The lines check through the 8250 driver with no plug: the input lines stay as the port
# reads them (CTS, DSR and CD on), and no meter (each answer "s").
. /scenarios/lib.sh
unset RADPROG_COM2
printf 's\ns\ns\ns\n' >/tmp/answers
RADPROG=radprog-check KEYS=/tmp/answers run_radprog lines -2
