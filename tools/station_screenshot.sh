#!/usr/bin/env bash
# Makes docs/station-screen.svg, the picture of radprog-station's screen that the README
# shows, from a real run: five slots against radiosims on pseudo-terminals (one paced with
# its records going out, one paced in its check, one programmed, one failing a record, one
# plug slot waiting for its radio), the station in a detached tmux session of 100 x 8 with a
# socket and a configuration of its own. When the screen shows those five states, tmux's dump
# of the pane with its attributes (capture-pane -e) is drawn as SVG: a text row a line, in a
# monospace font, in the terminal's colours. About half a minute.
#   tools/station_screenshot.sh [--build-dir DIR] [-o FILE.svg] [--dump FILE]
# --dump also keeps the pane's dump as tmux gave it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
out=$top/docs/station-screen.svg
dump_copy=
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build=$(cd "$2" && pwd); shift 2 ;;
    -o) out=$2; shift 2 ;;
    --dump) dump_copy=$2; shift 2 ;;
    *) echo "usage: tools/station_screenshot.sh [--build-dir DIR] [-o FILE.svg] [--dump FILE]" >&2; exit 2 ;;
  esac
done
station=$build/radprog-station
radiosim=$build/tools/radiosim
command -v tmux >/dev/null || { echo "station_screenshot: tmux is missing (tools/setup.sh tests)" >&2; exit 77; }
for program in "$station" "$radiosim" "$build/radprog"; do
  [ -x "$program" ] || { echo "station_screenshot: $program is missing: build first (cmake --build $build)" >&2; exit 2; }
done

columns=100 lines=8
work=$(mktemp -d "${TMPDIR:-/tmp}/radprog-screenshot.XXXXXX")
sims=()
on_tmux() { tmux -S "$work/tmux.sock" -f "$work/tmux.conf" "$@"; }
cleanup() {
  # q: the station ends its runs through their shutdown while their radios are still there;
  # its session, and with it the tmux server, ends with it.
  on_tmux send-keys -t station q 2>/dev/null || true
  for _ in $(seq 1200); do on_tmux has-session -t station 2>/dev/null || break; sleep 0.1; done
  on_tmux kill-server 2>/dev/null || true
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The radios, each on a pseudo-terminal of its own; radiosim prints the line's path first.
lines_of=()
radio() {
  local n=${#sims[@]}
  env -u RADPROG_ACCESS_CODE "$radiosim" "$@" >"$work/sim$n.out" 2>"$work/sim$n.err" &
  sims+=($!)
  for _ in $(seq 200); do [ -s "$work/sim$n.out" ] && break; sleep 0.05; done
  lines_of+=("$(head -n 1 "$work/sim$n.out")")
  [ -n "${lines_of[$n]}" ] || { echo "station_screenshot: radiosim gave no line" >&2; cat "$work/sim$n.err" >&2; exit 1; }
}
radio --paced --paced-input --slow-erase 6   # bench1: records go out at the line's rate
radio --paced                                 # bench2: records at once, its check paced
radio --unpaced                               # bench3: programmed early
radio --unpaced --fail-record 40              # bench4: fails its 41st record

cp "$top/examples/demo_firmware.hex" "$work/fw.hex"
printf '%s\n' 'set -g status off' 'set -g default-terminal screen' 'set -g history-limit 100' \
  >"$work/tmux.conf"
# The pane gets the server's environment: the station's settings, no user's configuration.
env -u TMUX -u RADPROG_ACCESS_CODE -u RADPROG_TRACE -u RADPROG_GIVE_UP TERM=screen \
  RADPROG_PERSONALITY_DIR="$work/copies" RADPROG_RUN_LOG=off XDG_CONFIG_HOME="$work" \
  tmux -S "$work/tmux.sock" -f "$work/tmux.conf" new-session -d -s station \
  -x "$columns" -y "$lines" -c "$work" \
  "$station" --plug bench5 --rate 19200 fw.hex "bench1=${lines_of[0]}" "bench2=${lines_of[1]}" \
  "bench3=${lines_of[2]}" "bench4=${lines_of[3]}" "bench5=$work/bench5"

# The moment: bench1 between a fifth and four fifths of its records, bench2 checking,
# bench3 programmed, bench4 failed, bench5 waiting.
the_moment() {
  awk 'NR == 2 { split($5, n, "/"); ok += ($4 == "program" && n[1] >= 25 && n[1] <= 105) }
       NR == 3 { ok += ($4 == "check") }
       NR == 4 { ok += ($4 == "ended" && $7 == "programmed") }
       NR == 5 { ok += ($4 == "ended" && $7 == "failed") }
       NR == 6 { ok += ($2 == "-" && $4 == "waiting") }
       END { exit ok == 5 ? 0 : 1 }'
}
strip() { sed 's/\x1b\[[0-9;:]*m//g'; }
found=
for _ in $(seq 1200); do
  if on_tmux capture-pane -p -t station | the_moment; then
    on_tmux capture-pane -e -p -t station >"$work/dump"
    # The dump itself must show the moment too: the screen moves between the two.
    if strip <"$work/dump" | the_moment; then found=1; break; fi
  fi
  sleep 0.05
done
[ -n "$found" ] || {
  echo "station_screenshot: the screen never showed the five states; it shows:" >&2
  on_tmux capture-pane -p -t station >&2
  exit 1
}
[ -z "$dump_copy" ] || cp "$work/dump" "$dump_copy"

# The dump as SVG: one <text> a row (data-row, from 0), a <tspan> a run of cells with the
# same attributes, each at its column, so that the columns hold in any monospace font.
awk -v columns="$columns" -v lines="$lines" '
  function hex2(v) { return sprintf("%02x", v) }
  function colour(n,   c, levels) {
    if (n < 16) return palette[n]
    if (n >= 232) { c = 8 + (n - 232) * 10; return "#" hex2(c) hex2(c) hex2(c) }
    n -= 16; split("0 95 135 175 215 255", levels, " ")
    return "#" hex2(levels[int(n / 36) + 1]) hex2(levels[int(n / 6) % 6 + 1]) hex2(levels[n % 6 + 1])
  }
  function esc(s) { gsub(/&/, "\\&amp;", s); gsub(/</, "\\&lt;", s); gsub(/>/, "\\&gt;", s); return s }
  function reset() { fg = ""; bg = ""; bold = 0; dim = 0; italic = 0; underline = 0; reverse = 0 }
  function sgr(params,   p, n, i, code, c) {
    if (params == "") params = "0"
    gsub(/:/, ";", params)
    n = split(params, p, ";")
    for (i = 1; i <= n; i++) {
      code = p[i] + 0
      if (code == 0) reset()
      else if (code == 1) bold = 1
      else if (code == 2) dim = 1
      else if (code == 3) italic = 1
      else if (code == 4) underline = 1
      else if (code == 7) reverse = 1
      else if (code == 22) { bold = 0; dim = 0 }
      else if (code == 23) italic = 0
      else if (code == 24) underline = 0
      else if (code == 27) reverse = 0
      else if (code >= 30 && code <= 37) fg = palette[code - 30]
      else if (code >= 90 && code <= 97) fg = palette[code - 90 + 8]
      else if (code == 39) fg = ""
      else if (code >= 40 && code <= 47) bg = palette[code - 40]
      else if (code >= 100 && code <= 107) bg = palette[code - 100 + 8]
      else if (code == 49) bg = ""
      else if ((code == 38 || code == 48) && p[i + 1] == 5) {
        if (code == 38) fg = colour(p[i + 2] + 0); else bg = colour(p[i + 2] + 0)
        i += 2
      } else if ((code == 38 || code == 48) && p[i + 1] == 2) {
        c = "#" hex2(p[i + 2]) hex2(p[i + 3]) hex2(p[i + 4])
        if (code == 38) fg = c; else bg = c
        i += 4
      }
    }
  }
  # The run of cells gathered so far, drawn at its column.
  function flush(   f, b, attrs) {
    if (run == "") return
    f = fg == "" ? FG : fg; b = bg
    if (reverse) { b = f; f = bg == "" ? BG : bg }
    if (b != "") rects = rects sprintf("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%d\" fill=\"%s\"/>", PAD + run_at * CW, PAD + row * LH, length(run) * CW, LH, b)
    attrs = sprintf(" x=\"%.1f\"", PAD + run_at * CW)
    if (f != FG) attrs = attrs " fill=\"" f "\""
    if (bold) attrs = attrs " font-weight=\"bold\""
    if (dim) attrs = attrs " opacity=\"0.6\""
    if (italic) attrs = attrs " font-style=\"italic\""
    if (underline) attrs = attrs " text-decoration=\"underline\""
    spans = spans "<tspan" attrs ">" esc(run) "</tspan>"
    run = ""
  }
  BEGIN {
    split("#000000 #cd0000 #00cd00 #cdcd00 #0000ee #cd00cd #00cdcd #e5e5e5 #7f7f7f #ff0000 #00ff00 #ffff00 #5c5cff #ff00ff #00ffff #ffffff", named, " ")
    for (i = 0; i < 16; i++) palette[i] = named[i + 1]
    FG = "#d8d8d8"; BG = "#1c1c1c"; CW = 8.4; LH = 18; PAD = 12; FS = 14
    printf "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    printf "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\">\n", 2 * PAD + columns * CW, 2 * PAD + lines * LH, 2 * PAD + columns * CW, 2 * PAD + lines * LH
    printf "<title>radprog-station on a terminal of %d x %d, five slots</title>\n", columns, lines
    printf "<rect width=\"100%%\" height=\"100%%\" fill=\"%s\"/>\n", BG
    printf "<g font-family=\"DejaVu Sans Mono, Liberation Mono, monospace\" font-size=\"%d\" fill=\"%s\" xml:space=\"preserve\">\n", FS, FG
    ESC = sprintf("%c", 27); SGR = "^" ESC "\\[[0-9;:]*m"
    row = 0
  }
  row < lines {
    reset(); line = $0; col = 0; run = ""; run_at = 0; spans = ""; rects = ""
    while (line != "") {
      if (match(line, SGR)) {
        flush(); sgr(substr(line, 3, RLENGTH - 3)); line = substr(line, RLENGTH + 1); run_at = col
        continue
      }
      ch = substr(line, 1, 1); line = substr(line, 2)
      if (ch == ESC) continue
      if (run == "") run_at = col
      run = run ch; col++
    }
    flush()
    printf "%s<text y=\"%.1f\" data-row=\"%d\">%s</text>\n", rects, PAD + row * LH + FS, row, spans
    row++
  }
  END {
    for (; row < lines; row++) printf "<text y=\"%.1f\" data-row=\"%d\"></text>\n", PAD + row * LH + FS, row
    print "</g>"
    print "</svg>"
  }' "$work/dump" >"$out.new"
mv "$out.new" "$out"
echo "station_screenshot: wrote $out"
