#!/usr/bin/env bash
# Flashes one radio on each device at the same time and reports each result and a summary.
#   tools/flash_many.sh [--radprog PATH] [--give-up SECONDS] [--rate BPS] [--logs DIR] FILE DEVICE...
# Each radio gets its own radprog (RADPROG_COM1=DEVICE radprog FILE -1 [/BPS]) with standard
# input from /dev/null, RADPROG_EXIT_CODES=detailed and RADPROG_GIVE_UP (default 60 s, or
# the setting already in the environment); its standard output and error go to
# DIR/N.out and DIR/N.err (DIR: a new temporary folder unless --logs names one). Each
# radio's result line is printed as it ends. Exit status: 0 when every radio ended
# "programmed", 1 when any did not, 2 for a usage error. SIGINT or SIGTERM asks every
# radprog to end its run through its own path (SIGTERM: a radprog started in the background
# of a script ignores SIGINT), and the script still waits for them all, prints each result
# and the summary, and exits as above.
set -u

usage() {
  echo "usage: $0 [--radprog PATH] [--give-up SECONDS] [--rate BPS] [--logs DIR] FILE DEVICE..." >&2
  exit 2
}

here=$(cd "$(dirname "$0")" && pwd)
radprog=
give_up=${RADPROG_GIVE_UP:-60}
rate=
logs=
while [ $# -gt 0 ]; do
  case $1 in
    --radprog) [ $# -ge 2 ] || usage; radprog=$2; shift 2 ;;
    --give-up) [ $# -ge 2 ] || usage; give_up=$2; shift 2 ;;
    --rate) [ $# -ge 2 ] || usage; rate=$2; shift 2 ;;
    --logs) [ $# -ge 2 ] || usage; logs=$2; shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -ge 2 ] || usage
file=$1
shift
devices=("$@")

if [ -z "$radprog" ]; then
  if [ -x "$here/../build/radprog" ]; then
    radprog=$here/../build/radprog
  else
    radprog=$(command -v radprog) || { echo "$0: radprog not found; use --radprog" >&2; exit 2; }
  fi
fi
if [ -z "$logs" ]; then
  logs=$(mktemp -d "${TMPDIR:-/tmp}/flash-many.XXXXXX")
else
  mkdir -p "$logs" || exit 2
fi
rate_argument=()
[ -n "$rate" ] && rate_argument=("/$rate")

declare -A index_of_pid
pids=()
for i in "${!devices[@]}"; do
  RADPROG_COM1=${devices[$i]} RADPROG_EXIT_CODES=detailed RADPROG_GIVE_UP=$give_up \
    "$radprog" "$file" -1 "${rate_argument[@]}" </dev/null >"$logs/$i.out" 2>"$logs/$i.err" &
  index_of_pid[$!]=$i
  pids+=("$!")
done
# Both are passed on as SIGTERM; radprog takes a SIGTERM that reaches it twice within a
# second (from a kill of the whole group and from here) as one request.
trap 'kill -TERM "${pids[@]}" 2>/dev/null' INT TERM
echo "flashing ${#devices[@]} radios; logs in $logs"

words=()
codes=()
remaining=${#devices[@]}
running=()
while [ "$remaining" -gt 0 ]; do
  pid=
  wait -n -p pid "${pids[@]}"
  status=$?
  # A trapped signal interrupts the wait and leaves pid unset: wait again.
  [ -n "${pid:-}" ] || continue
  i=${index_of_pid[$pid]}
  remaining=$((remaining - 1))
  running=()
  for other in "${pids[@]}"; do [ "$other" = "$pid" ] || running+=("$other"); done
  pids=("${running[@]}")
  # Looked for, not taken from the last line: whatever else reaches the file (a line of
  # the guardian after radprog's end) cannot hide the result.
  result=$(sed -n 's/^radprog: result: //p' "$logs/$i.err" | tail -n 1)
  word=${result%%:*}
  [ -n "$result" ] || { word=unknown; result="unknown: no result line (see $logs/$i.err)"; }
  words[$i]=$word
  codes[$i]=$status
  echo "${devices[$i]}: $word (exit $status):${result#*:}"
done

failed=()
for i in "${!devices[@]}"; do
  [ "${words[$i]}" = programmed ] && [ "${codes[$i]}" -eq 0 ] || failed+=("${devices[$i]} ${words[$i]}")
done
ok=$((${#devices[@]} - ${#failed[@]}))
if [ ${#failed[@]} -eq 0 ]; then
  echo "summary: ${#devices[@]} radios, all programmed"
  exit 0
fi
summary=$(printf '%s, ' "${failed[@]}")
echo "summary: ${#devices[@]} radios, $ok programmed, ${#failed[@]} not: ${summary%, }"
exit 1
