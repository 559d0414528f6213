# host-port: serial
# host-paced: serial
# host-line-log: serial
# A keystroke while radprog-personality restores a saved personality at 1200 bit/s, on a
# port whose settings before the run were 300 bit/s: the block on its way leaves whole,
# then "G9", and all of it before the old rate is back. The file restored is the radio's
# saved personality with bit 7 of every byte changed, so that each block the radio writes
# shows. A block takes 175 ms on the line; the three restores take their keys 60 ms apart
# in it, so that they come at different points of a block.
. /scenarios/lib.sh
export RADPROG_COM1=/dev/ttyS1 RADPROG=radprog-personality
NAME=save run_radprog save /results/saved.bin /57600
tr '\000-\177\200-\377' '\200-\377\000-\177' </results/saved.bin >/results/restored.bin
stty -F /dev/ttyS1 300 -hupcl
n=0
for delay in 1000000 1060000 1120000; do
  n=$((n + 1))
  NAME=cut$n run_radprog_with_key "Reprogramming" $delay restore /results/restored.bin /1200
done
