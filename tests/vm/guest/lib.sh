# Helpers for the scenario scripts, sourced by each. A scenario runs in /results, which
# comes back to the host whole; it tells the host what to do with "@@vm" lines on the
# console.

# Tells the host something (a line on the console).
host() { echo "@@vm $*" >/dev/console; }

# The serial driver's line for UART N: its type, counts and the modem lines it drives.
uart_line() { grep "^$1:" /proc/tty/driver/serial; }

# Waits up to $2 seconds (default 20) until the file $1 holds a line that contains $3.
wait_for_text() {
  local file=$1 seconds=$2 text=$3 i=0
  while ! grep -q -F -- "$text" "$file" 2>/dev/null; do
    i=$((i + 1))
    [ $i -le $((seconds * 20)) ] || return 1
    usleep 50000
  done
}

# Waits up to $2 seconds until the path $1 exists ($3 "gone": until it does not).
wait_for_path() {
  local path=$1 seconds=$2 want=${3:-there} i=0
  while :; do
    if [ "$want" = gone ]; then [ -e "$path" ] || return 0; else [ -e "$path" ] && return 0; fi
    i=$((i + 1))
    [ $i -le $((seconds * 20)) ] || return 1
    usleep 50000
  done
}

# Runs radprog (or radprog-personality, when $RADPROG is set so) with the arguments given,
# standard input from $KEYS (default /dev/null), its outputs and the trace in files named
# after $NAME (default "run"), and records its exit code in $NAME.rc.
run_radprog() {
  local name=${NAME:-run}
  RADPROG_TRACE=/results/$name.trace ${RADPROG:-radprog} "$@" <"${KEYS:-/dev/null}" \
    >"/results/$name.out" 2>"/results/$name.err"
  echo $? >"/results/$name.rc"
}

# Starts radprog as run_radprog does, in the background; its process id is in $radprog_pid.
start_radprog() {
  local name=${NAME:-run}
  (RADPROG_TRACE=/results/$name.trace exec ${RADPROG:-radprog} "$@" <"${KEYS:-/dev/null}" \
    >"/results/$name.out" 2>"/results/$name.err") &
  radprog_pid=$!
}

# Waits for the background radprog and records its exit code.
finish_radprog() {
  local name=${NAME:-run}
  wait "$radprog_pid"
  echo $? >"/results/$name.rc"
}

# Runs radprog as run_radprog does, with a keyboard of its own (a FIFO as standard input),
# and presses "k" $2 microseconds after its output first shows the text $1 (waited for up
# to 120 s). The arguments after these two are radprog's.
run_radprog_with_key() {
  local text=$1 delay=$2 name=${NAME:-run}
  shift 2
  mkfifo /tmp/keys.$name
  KEYS=/tmp/keys.$name start_radprog "$@"
  exec 3>/tmp/keys.$name
  wait_for_text $name.out 120 "$text"
  usleep $delay
  printf k >&3
  finish_radprog
  exec 3>&-
}

# ---- radprog-station ----

# Waits up to $2 seconds until the file $1 holds at least $4 lines that are exactly $3.
wait_for_lines() {
  local file=$1 seconds=$2 line=$3 count=$4 i=0
  while [ "$(cat "$file" 2>/dev/null | grep -c -x -F -- "$line")" -lt "$count" ]; do
    i=$((i + 1))
    [ $i -le $((seconds * 20)) ] || return 1
    usleep 50000
  done
}

# Starts radprog-station with the arguments given, in the background, standard input from
# /dev/null, its events in station.out and its messages in station.err; its process id is
# in $station_pid.
start_station() {
  radprog-station "$@" </dev/null >/results/station.out 2>/results/station.err &
  station_pid=$!
}

# Stops the station as SIGTERM does (each run's shutdown) and records its exit code in
# station.rc.
stop_station() {
  kill -TERM "$station_pid"
  wait "$station_pid"
  echo $? >/results/station.rc
}

# Ends the scenario when a step did not come: says so in $1.error, stops the station and
# leaves.
give_up() {
  echo "$2" >"/results/$1.error"
  stop_station
  exit 1
}
