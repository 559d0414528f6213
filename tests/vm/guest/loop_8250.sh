# host-port: serial
# host-paced: serial
# host-loop: serial
# The lines check through the 8250 driver on port 2's default device, with a plug that loops
# RTS to CTS and DTR to DSR and no meter (each answer "s").
. /scenarios/lib.sh
unset RADPROG_COM2
printf 's\ns\ns\ns\n' >/tmp/answers
RADPROG=radprog-check KEYS=/tmp/answers run_radprog lines -2
