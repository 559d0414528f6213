#!/usr/bin/env bash
# radprog-trace judged by readers that share none of its code: a real radprog run against
# radiosim (over RFC 2217, so that breaks reach the radio; a radio that wakes only after a
# break, asks for record 3 twice more and loses EEPROM bytes to the flashing) is traced; then
#  - the VCD, decoded by sigrok-cli's UART decoder, gives the trace's bytes both ways;
#  - the SVG is well-formed XML (xmllint), its marks in the whole-run row are the trace's byte
#    groups, breaks and Vpp spans, at the trace's times; rsvg-convert renders it;
#  - the summary counts the records the trace holds;
#  - a trace cut short is refused naming its line, and nothing is written.
#   trace_tool_test.sh RADPROG RADIOSIM RADPROG_TRACE HEX
set -euo pipefail
radprog=$1 radiosim=$2 tool=$3 hex=$4
for program in sigrok-cli xmllint rsvg-convert; do
  command -v "$program" >/dev/null || { echo "FAIL: $program is missing (tools/packages, group tests)"; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/radprog-trace-test.XXXXXX")
sim_pid=
cleanup() {
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAIL: $1: expected [$2], got [$3]"; failures=$((failures + 1)); fi
}

rate=57600
"$radiosim" --rfc2217 0 --paced --paced-input --wake-after-break --resend 3:2 --corrupt 10 \
  >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.05; done
: >"$work/tx.breaks"
port=$(head -n 1 "$work/sim.out")
RADPROG_COM1=$port RADPROG_TRACE=$work/run.trace RADPROG_PERSONALITY_DIR=$work/copies \
  RADPROG_RUN_LOG=off "$radprog" "$hex" /$rate </dev/null >"$work/console" 2>"$work/notes" || {
  echo "FAIL: radprog ended with $?"; cat "$work/notes"; exit 1; }
wait "$sim_pid" || true
sim_pid=

# The bytes of every group, one per line, from the trace's own text: "**" is a hidden byte.
bytes_of() {  # bytes_of ARROW
  awk -v arrow="$1" '
    { at = index($0, " " arrow " "); if (at == 0) next
      rest = substr($0, at + 4)
      while (match(rest, /^([0-9A-F][0-9A-F]|\*\*) /)) { print substr(rest, 1, 2); rest = substr(rest, 4) }
      if (match(rest, /^([0-9A-F][0-9A-F]|\*\*)$/)) print rest }' "$work/run.trace"
}
bytes_of "->" >"$work/sent"
bytes_of "<-" >"$work/received"
[ -s "$work/sent" ] && [ -s "$work/received" ] || { echo "FAIL: the trace holds no bytes"; exit 1; }

"$tool" vcd "$work/run.trace" -o "$work/run.vcd"
# A break decodes as a zero byte with a frame error: the break stands in the trace as BREAK,
# not as a byte, so that byte is dropped (and the breaks counted).
decode() {  # decode tx|rx
  sigrok-cli -i "$work/run.vcd" -I vcd:compress=5000 \
    -P "uart:$1=$( [ "$1" = tx ] && echo TXD || echo RXD ):baudrate=$rate" \
    -A "uart=$1-data:$1-warnings:$1-break" |
    awk -v breaks="$work/$1.breaks" '
      $2 == "Break" { print "break" >> breaks; next }
      $2 == "Frame" { held = ""; next }
      { if (held != "") print held; held = $2 }
      END { if (held != "") print held }'
}
# A hidden byte's data bits are unknown in the file: any decoded byte stands for it.
same_bytes() {  # same_bytes TRACE_LIST DECODED_LIST
  paste -d ' ' "$1" "$2" | awk '$1 != "**" && $1 != $2 {bad++} END {print bad + 0}'
}
decode tx >"$work/sent.decoded"
decode rx >"$work/received.decoded"
check "bytes sent, as sigrok decodes the VCD" "$(wc -l <"$work/sent")" "$(wc -l <"$work/sent.decoded")"
check "bytes sent that differ" 0 "$(same_bytes "$work/sent" "$work/sent.decoded")"
check "bytes received, as sigrok decodes the VCD" "$(wc -l <"$work/received")" "$(wc -l <"$work/received.decoded")"
check "bytes received that differ" 0 "$(same_bytes "$work/received" "$work/received.decoded")"
check "hidden bytes in the trace (the access code)" 5 "$(grep -c '^\*\*$' "$work/sent")"
check "breaks sigrok sees on TXD" "$(grep -c 'ticks  BREAK on' "$work/run.trace")" "$(wc -l <"$work/tx.breaks")"

"$tool" svg "$work/run.trace" -o "$work/run.svg"
xmllint --noout "$work/run.svg" && echo "ok: the SVG is well-formed XML"
count() { xmllint --xpath "count(//*[local-name()='rect'][@data-row='run']$1)" "$work/run.svg"; }
times() {
  xmllint --xpath "//*[local-name()='rect'][@data-row='run'][@data-lane='$1']/@data-t" "$work/run.svg" |
    sed 's/ *data-t="\([^"]*\)"/\1\n/g' | sed '/^$/d'
}
event_times() {  # the times of the trace's events whose text starts with $1
  awk -v kind="$1" '$2 == "ms" && index($0, "ticks  " kind) > 0 {print $1}' "$work/run.trace"
}
check "marks of groups sent" "$(event_times '->' | wc -l)" "$(count "[@data-lane='tx']")"
check "times of groups sent" "$(event_times '->' | md5sum)" "$(times tx | md5sum)"
check "marks of groups received" "$(event_times '<-' | wc -l)" "$(count "[@data-lane='rx']")"
check "times of groups received" "$(event_times '<-' | md5sum)" "$(times rx | md5sum)"
check "marks of breaks" "$(event_times 'BREAK on' | wc -l)" "$(count "[@data-lane='break']")"
check "times of breaks" "$(event_times 'BREAK on' | md5sum)" "$(times break | md5sum)"
check "marks of Vpp on" 1 "$(count "[@data-lane='vpp'][@data-kind='on']")"
check "time Vpp went on" "$(grep -m1 'Vpp on (RTS off, DTR off)' "$work/run.trace" | awk '{print $1}')" \
  "$(xmllint --xpath "string(//*[local-name()='rect'][@data-row='run'][@data-lane='vpp'][@data-kind='on']/@data-t)" "$work/run.svg")"
records=$(grep -c 'program command: record at' "$work/run.trace")
check "records resent, marked so" 2 "$(count "[@data-lane='tx'][@data-kind='record-resent']")"
check "replies asking again, marked so" 2 "$(count "[@data-lane='rx'][@data-kind='resend']")"
check "no script in the picture" 0 "$(xmllint --xpath "count(//*[local-name()='script'])" "$work/run.svg")"
rsvg-convert "$work/run.svg" -o "$work/run.png"
check "rsvg-convert renders a PNG" "PNG" "$(head -c 4 "$work/run.png" | tail -c 3)"

"$tool" summary "$work/run.trace" >"$work/summary"
check "the summary's records" "records: $records sent, $((records - 2)) confirmed, 2 asked again, 0 failed, 0 unanswered" \
  "$(grep '^records:' "$work/summary")"
check "the summary's breaks" "$(event_times 'BREAK on' | wc -l)" "$(sed -n 's/^breaks: \([0-9]*\),.*/\1/p' "$work/summary")"
check "the summary's last message" "last message: The eeprom has been restored" "$(grep '^last message:' "$work/summary")"
check "the summary's end: the close of a network port is traced too" yes \
  "$(grep -q '^end: the port closed at ' "$work/summary" && echo yes || echo no)"

# Cut short: the last line loses its end. Refused, naming the line; no output file.
lines=$(wc -l <"$work/run.trace")
head -c -3 "$work/run.trace" >"$work/cut.trace"
if "$tool" svg "$work/cut.trace" -o "$work/cut.svg" 2>"$work/cut.err"; then status=0; else status=$?; fi
check "a cut trace's exit status" 1 "$status"
check "a cut trace's message" "radprog-trace: $work/cut.trace: line $lines: the trace is cut short (its last line has no end)" "$(cat "$work/cut.err")"
check "a cut trace leaves no picture" no "$([ -e "$work/cut.svg" ] && echo yes || echo no)"

[ "$failures" -eq 0 ] || { echo "$failures checks failed"; exit 1; }
echo PASS
