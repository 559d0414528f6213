#!/usr/bin/env bash
# Runs of the built radprog as a user starts it: the start-up failures with their exact
# output and exit codes, and a run on a pseudo-terminal that reaches the open and ends
# through the shutdown.  Usage: binary_runs.sh RADPROG RADIOSIM
set -u
radprog=$1
radiosim=$2
work=$(mktemp -d)
radiosim_pid=
trap '[ -n "$radiosim_pid" ] && kill "$radiosim_pid" 2>/dev/null; rm -rf "$work"' EXIT
passes=0
failures=0
# Copies of a personality go to the scratch folder, never to the user's own.
export RADPROG_PERSONALITY_DIR=$work/copies

banner=$'\nGeneral Purpose 80C52 Flash Programmer Driver v1.3\n\n       Press any key to abort flashing !!\n\n'
usage=$'usage : radprog file [-X] [/bbbb]\nwhere : \'file\' is an Intel hex format file.\n        \'X\' is the COMM port number to use. (default = 1)\n        \'bbbb\' is a 4 digit baud rate. (default = 9600)\nnote  : This program uses rts and dtr to switch the vpp supply\n'
opening=$'The com ports are running out of the serial libraries\nOpening port COM1...\n'

# expect NAME EXPECTED-EXIT: compares the last run's exit code, standard output and standard
# error with the expected ones ($work/expected, and $work/expected-err or nothing). Standard
# error must end with the result line every end writes; the lines before it are compared.
expect() {
  local name=$1 code=$2
  [ -f "$work/expected-err" ] || : >"$work/expected-err"
  if tail -n 1 "$work/err" | grep -q '^radprog: result: '; then
    head -n -1 "$work/err" >"$work/err-before-result"
  else
    { cat "$work/err"; echo "(no result line at the end)"; } >"$work/err-before-result"
  fi
  mv "$work/err-before-result" "$work/err"
  if [ "$status" -ne "$code" ] || ! cmp -s "$work/out" "$work/expected" ||
    ! cmp -s "$work/err" "$work/expected-err"; then
    echo "FAIL $name: exit $status (expected $code)"
    diff <(od -c "$work/expected") <(od -c "$work/out") | head -20
    echo "stderr:"; diff "$work/expected-err" "$work/err"
    failures=$((failures + 1))
  else
    echo "ok   $name"
    passes=$((passes + 1))
  fi
  rm -f "$work/expected-err"
}

run() { "$radprog" "$@" </dev/null >"$work/out" 2>"$work/err"; status=$?; }

run
printf '%s%s' "$banner" "$usage" >"$work/expected"
expect "no arguments" 1

# A trace that cannot be opened: one line on standard error, and the run goes on as without.
RADPROG_TRACE=/nonexistent/trace.txt run
printf '%s%s' "$banner" "$usage" >"$work/expected"
printf 'radprog: cannot write the trace to /nonexistent/trace.txt: /nonexistent: No such file or directory; going on without it\n' \
  >"$work/expected-err"
expect "a trace that cannot be opened" 1

# What the trace may be written to: a new file (made 0600), or an existing regular file or
# FIFO of the user's that nobody else can read. Anything else is refused in one line, left
# as it was, and the run goes on without a trace. Each case: NAME, how to make $work/t, the
# expected reason ("" for a trace taken).
refused() { printf 'radprog: cannot write the trace to %s: %s; going on without it\n' "$work/t" "$1"; }
trace_case() {
  local name=$1 make=$2 reason=$3
  rm -rf "$work/t" "$work/target"
  printf 'kept' >"$work/target"
  chmod 600 "$work/target"
  eval "$make"
  # A FIFO with no reader must not hold the open: the run is given five seconds.
  RADPROG_TRACE=$work/t timeout 5 "$radprog" </dev/null >"$work/out" 2>"$work/err"
  status=$?
  printf '%s%s' "$banner" "$usage" >"$work/expected"
  if [ -n "$reason" ]; then refused "$reason" >"$work/expected-err"; fi
  expect "trace: $name" 1
  if ! cmp -s "$work/target" <(printf 'kept'); then
    echo "FAIL trace: $name: the symbolic link's target was changed"
    failures=$((failures + 1))
  fi
  # Taken: mode 600, emptied, and holding this run's trace (its header) only.
  if [ -z "$reason" ] && { [ "$(head -c 22 "$work/t")" != "# radprog line trace, " ] ||
                           grep -q "^old" "$work/t" || [ "$(stat -c %a "$work/t")" != 600 ]; }; then
    echo "FAIL trace: $name: the trace is not a new trace in a file of mode 600"
    failures=$((failures + 1))
  fi
}
trace_case "a new file" ':' ""
trace_case "an existing private file, emptied" 'printf "old\\n%.0s" $(seq 2000) >"$work/t"; chmod 600 "$work/t"' ""
trace_case "a symbolic link" 'ln -s "$work/target" "$work/t"' "it is a symbolic link"
trace_case "a file others can read" 'printf old >"$work/t"; chmod 644 "$work/t"' \
  "other users can read it"
trace_case "a folder" 'mkdir "$work/t"' "it is neither a regular file nor a FIFO"
trace_case "a FIFO without a reader" 'mkfifo -m 600 "$work/t"' "no process reads the FIFO"
trace_case "a FIFO others can read" 'mkfifo -m 644 "$work/t"' "other users can read it"
# A folder on the way that is a symbolic link is refused too, even to a folder of the user's.
mkdir -p "$work/real"
rm -f "$work/via"
ln -s "$work/real" "$work/via"
RADPROG_TRACE=$work/via/t run
printf '%s%s' "$banner" "$usage" >"$work/expected"
printf 'radprog: cannot write the trace to %s: %s is a symbolic link, and no link on the way is followed; going on without it\n' \
  "$work/via/t" "$work/via" >"$work/expected-err"
expect "trace: a folder on the way that is a symbolic link" 1
if [ -e "$work/real/t" ]; then
  echo "FAIL trace: a folder on the way that is a symbolic link: the trace went through it"
  failures=$((failures + 1))
fi
if [ "$(id -u)" -eq 0 ]; then
  trace_case "a device node (/dev/full's)" 'mknod -m 600 "$work/t" c 1 7' \
    "it is neither a regular file nor a FIFO"
  trace_case "another user's file" 'printf old >"$work/t"; chmod 600 "$work/t"; chown 65534 "$work/t"' \
    "it belongs to another user"
fi

# A folder for the copies that others can write in (they could replace a copy with bytes of
# their own) is refused before the port opens, from the setting or by default.
mkdir -m 777 "$work/shared" && chmod 777 "$work/shared"
printf ':00000001FF\n' >"$work/fw.hex"
RADPROG_PERSONALITY_DIR=$work/shared run "$work/fw.hex"
printf '%s' "$banner" >"$work/expected"
printf 'radprog: RADPROG_PERSONALITY_DIR: folder %s can be written by other users (mode 0777): chmod go-w it, or choose another\n' \
  "$work/shared" >"$work/expected-err"
expect "a copy folder others can write in" 1
mkdir -p "$work/home/.local/state/radprog/personalities"
chmod 770 "$work/home/.local/state/radprog/personalities"
(unset RADPROG_PERSONALITY_DIR XDG_STATE_HOME; HOME=$work/home run "$work/fw.hex"; echo "$status" >"$work/status")
status=$(cat "$work/status")
{
  printf 'radprog: the personality could not be saved on disk: folder %s can be written by other users (mode 0770): chmod go-w it, or choose another\n' \
    "$work/home/.local/state/radprog/personalities"
  printf 'radprog: set RADPROG_PERSONALITY_DIR to a folder of your own, or to "off" to flash without a copy\n'
} >"$work/expected-err"
expect "a default copy folder its group can write in" 1

run /nonexistent/firmware.hex
printf '%sERROR : Can'"'"'t open /nonexistent/firmware.hex.\n' "$banner" >"$work/expected"
expect "absent file" 2

printf ':00000001FF\n' >"$work/fw.hex"
run -5 "$work/fw.hex"
printf '%s\nERROR : 5 is not a valid COMM port number\n' "$banner" >"$work/expected"
expect "bad port number" 1

RADPROG_COM1=/dev/null RADPROG_TRACE=$work/open.trace run "$work/fw.hex"
printf '%s%sCan not open com port.   Exiting...\n' "$banner" "$opening" >"$work/expected"
printf 'radprog: Can not open /dev/null: Inappropriate ioctl for device (not a serial device)\n' \
  >"$work/expected-err"
expect "a device that is not a terminal" 1
# The failed open is the trace's one event.
if [ "$(grep -c '  ERROR COM1 not opened$' "$work/open.trace")" != 1 ]; then
  echo "FAIL the failed open is not traced:"; cat "$work/open.trace"
  failures=$((failures + 1))
fi

# A radio that never answers on a pseudo-terminal. Two keystrokes on standard input: the
# first gives up the wake-up, the second cancels the run before the programming voltage.
"$radiosim" --silent --loader-silent --unpaced >"$work/radiosim.out" 2>&1 &
radiosim_pid=$!
for _ in $(seq 50); do [ -s "$work/radiosim.out" ] && break; sleep 0.1; done
line=$(head -n 1 "$work/radiosim.out")
printf 'xx' | RADPROG_COM1=$line "$radprog" "$work/fw.hex" >"$work/out" 2>"$work/err"
status=$?
{
  printf '%s%s' "$banner" "$opening"
  printf '\rCan not wake up radio to get personality.  Please cycle the radio'"'"'s power.'
  printf '\nCould not download personality\nProgramming cancelled.\n'
  printf 'Beware, the personality was not restored\nClosing down port COM1\n'
} >"$work/expected"
expect "a pseudo-terminal: the open and the shutdown" 0

# Standard output that takes nothing (/dev/full): every byte of the same transcript is
# counted as dropped, in a note before the result line, which stays the last.
wc -c <"$work/expected" | tr -d ' ' >"$work/transcript-bytes"
"$radiosim" --silent --loader-silent --unpaced >"$work/radiosim.out" 2>&1 &
radiosim_pid=$!
for _ in $(seq 50); do [ -s "$work/radiosim.out" ] && break; sleep 0.1; done
line=$(head -n 1 "$work/radiosim.out")
printf 'xx' | RADPROG_COM1=$line "$radprog" "$work/fw.hex" >/dev/full 2>"$work/err"
status=$?
: >"$work/out"
: >"$work/expected"
printf 'radprog: %s bytes of console output could not be delivered and were dropped
' \
  "$(cat "$work/transcript-bytes")" >"$work/expected-err"
expect "standard output that takes nothing: the dropped bytes counted" 0

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
