#!/usr/bin/env bash
# The README's picture of radprog-station's screen against a real run: tools/station_screenshot.sh
# makes a fresh one from the built station and radiosims in tmux; both it and the committed
# docs/station-screen.svg must be well-formed XML (xmllint) that rsvg-convert renders, and the
# committed picture's text rows must be the fresh ones in shape (the same rows, the same slots
# in the same phases and results, the station's line): the counts, the bar's fill and the time
# left move from run to run and are not compared.
#   station_screenshot_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build_dir=$2
command -v tmux >/dev/null || { echo "SKIP: tmux is missing (tools/packages, group tests)"; exit 77; }
for program in xmllint rsvg-convert; do
  command -v "$program" >/dev/null || { echo "FAIL: $program is missing (tools/packages, group tests)"; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/radprog-screenshot-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAIL: $1: expected [$2], got [$3]"; failures=$((failures + 1)); fi
}

"$source_dir/tools/station_screenshot.sh" --build-dir "$build_dir" -o "$work/fresh.svg"
committed=$source_dir/docs/station-screen.svg

rows() {  # rows SVG: the text of each row, one a line
  local count
  count=$(xmllint --xpath "count(//*[local-name()='text'][@data-row])" "$1")
  for ((i = 0; i < count; i++)); do
    xmllint --xpath "string(//*[local-name()='text'][@data-row='$i'])" "$1"  # with its newline
  done
}
# A row's shape: numbers, a bar's fill and runs of spaces made alike.
shape() { sed -E 's/[0-9]+/9/g; s/\[[#.]+\]/[=]/g; s/ +/ /g'; }

for svg in "$work/fresh.svg" "$committed"; do
  name=$( [ "$svg" = "$committed" ] && echo "the committed picture" || echo "a fresh picture")
  check "$name is well-formed XML" yes "$(xmllint --noout "$svg" && echo yes || echo no)"
  rsvg-convert "$svg" -o "$work/picture.png"
  check "rsvg-convert renders $name" PNG "$(head -c 4 "$work/picture.png" | tail -c 3)"
  check "no script in $name" 0 "$(xmllint --xpath "count(//*[local-name()='script'])" "$svg")"
  rows "$svg" >"$work/rows"
  check "$name's rows: the terminal's 8 lines" 8 "$(wc -l <"$work/rows")"
  check "$name's header" "slot       radio    size phase     records                    last         ok/failed" \
    "$(sed -n 1p "$work/rows")"
  # name, radio, phase, and the last result where there is one
  check "$name's slots" "bench1 129A program -|bench2 129A check -|bench3 129A ended programmed|bench4 129A ended failed|bench5 - waiting -" \
    "$(sed -n 2,6p "$work/rows" | awk '{ last = ($4 == "program") ? $8 : $7; printf "%s%s %s %s %s", (NR > 1 ? "|" : ""), $1, $2, $4, last }')"
  check "$name's station line" yes \
    "$(sed -n 7p "$work/rows" | grep -Eq '^file fw\.hex  sha256 [0-9a-f]{16}  records 144  programmed 1  failed 1  q: stop$' && echo yes || echo no)"
  check "$name's last line: the cursor's, empty" "" "$(sed -n 8p "$work/rows")"
done
check "the committed picture's rows are a real run's in shape" "$(rows "$work/fresh.svg" | shape | md5sum)" \
  "$(rows "$committed" | shape | md5sum)"

[ "$failures" -eq 0 ] || { echo "$failures checks failed"; exit 1; }
echo PASS
