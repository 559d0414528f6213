#!/usr/bin/env bash
# tools/flash_many.sh against four radiosims at once: two sound radios, one silent (given up
# after 3 s without progress) and one whose loader fails a record. Each radio's line, the
# summary, the exit status and the run log's four lines are checked; then the script is
# sent SIGTERM, and SIGINT, while its radprogs run.
#   flash_many_runs.sh FLASH_MANY RADPROG RADIOSIM HEX_FILE
set -u
flash_many=$1 radprog=$2 radiosim=$3 hex=$4
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
failures=0
check() {  # check WHAT CONDITION...
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

faults=("" "--silent" "--fail-record 1" "")
devices=()
for i in 0 1 2 3; do
  # shellcheck disable=SC2086  # the fault is one or two words
  "$radiosim" --unpaced ${faults[$i]} >"$work/radio$i.out" 2>"$work/radio$i.err" &
  pids+=("$!")
done
for i in 0 1 2 3; do
  for _ in $(seq 100); do [ -s "$work/radio$i.out" ] && break; sleep 0.05; done
  devices+=("$(head -n 1 "$work/radio$i.out")")
done

RADPROG_PERSONALITY_DIR=$work/state timeout 120 "$flash_many" --radprog "$radprog" --give-up 3 \
  --logs "$work/logs" "$hex" "${devices[@]}" >"$work/out" 2>"$work/err"
status=$?
cat "$work/out"

check "exit status 1 when a radio failed" [ "$status" -eq 1 ]
check "nothing on standard error" [ ! -s "$work/err" ]
line_for() { grep -F "${devices[$1]}: " "$work/out"; }
check "sound radio 1 programmed" grep -qx "${devices[0]}: programmed (exit 0): the radio is programmed and its personality is intact" <(line_for 0)
check "sound radio 4 programmed" grep -qx "${devices[3]}: programmed (exit 0): the radio is programmed and its personality is intact" <(line_for 3)
check "the silent radio given up before Vpp" grep -qx "${devices[1]}: untouched (exit 5): cancelled before Vpp went on: the radio was not touched (no progress from the radio for 3 s while waking the radio)" <(line_for 1)
check "the failing radio" grep -qx "${devices[2]}: failed (exit 4): the programming failed: the flash is erased or partly programmed: flash it again before restoring the personality" <(line_for 2)
check "the summary" grep -qx "summary: 4 radios, 2 programmed, 2 not: ${devices[1]} untouched, ${devices[2]} failed" "$work/out"

log=$work/state/runs.jsonl
check "one log line a radio" [ "$(wc -l <"$log")" -eq 4 ]
for i in 0 1 2 3; do
  want=(programmed untouched failed programmed)
  check "log line of radio $((i + 1))" grep -q "\"device\":\"${devices[$i]}\".*\"result\":\"${want[$i]}\"" "$log"
done

# A signal to the script: each radprog is asked to end (two silent radios, each still trying
# to wake its radio), the script waits for both, reports both and the summary, and exits 1.
# SIGINT is reset to the default: a job of this script would start with it ignored.
signal_case() {  # signal_case SIGNAL
  local signal=$1 case=$work/$1 devices=() radios=()
  mkdir "$case"
  for i in 0 1; do
    "$radiosim" --unpaced --silent >"$case/radio$i.out" 2>/dev/null &
    radios+=("$!")
  done
  pids+=("${radios[@]}")
  for i in 0 1; do
    for _ in $(seq 100); do [ -s "$case/radio$i.out" ] && break; sleep 0.05; done
    devices+=("$(head -n 1 "$case/radio$i.out")")
  done
  RADPROG_PERSONALITY_DIR=$case/state env --default-signal=INT "$flash_many" --radprog "$radprog" \
    --give-up 100 --logs "$case/logs" "$hex" "${devices[@]}" >"$case/out" 2>"$case/err" &
  local script=$!
  # Both runs past their open (their handlers are in place), then the signal.
  for _ in $(seq 200); do
    grep -qs "Opening port" "$case/logs/0.out" && grep -qs "Opening port" "$case/logs/1.out" && break
    sleep 0.05
  done
  kill -"$signal" "$script"
  (sleep 30 && kill -KILL "$script") 2>/dev/null &
  local watchdog=$!
  wait "$script"
  local status=$?
  kill "$watchdog" 2>/dev/null
  check "$signal: the script ends within 30 s" [ "$status" -ne 137 ]
  cat "$case/out" "$case/err"
  check "$signal: exit status 1" [ "$status" -eq 1 ]
  check "$signal: nothing on standard error" [ ! -s "$case/err" ]
  local cancelled="untouched (exit 5): cancelled before Vpp went on: the radio was not touched (SIGTERM from process $script)"
  for i in 0 1; do
    check "$signal: radio $((i + 1)) reported" grep -qxF "${devices[$i]}: $cancelled" "$case/out"
  done
  check "$signal: the summary" grep -qxF "summary: 2 radios, 0 programmed, 2 not: ${devices[0]} untouched, ${devices[1]} untouched" "$case/out"
  kill "${radios[@]}" 2>/dev/null
}
signal_case TERM
signal_case INT

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
