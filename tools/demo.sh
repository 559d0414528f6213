#!/usr/bin/env bash
# The demo: builds radprog, radprog-personality and radiosim, lets the real radprog flash a
# sample firmware into a simulated radio on a pseudo-terminal, and checks that the radio's
# flash now holds the file; when the restores fail, it brings the saved personality back.
# Run as root on a fresh machine, it first installs the Debian packages the build needs.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: tools/demo.sh [--paced] [--build-dir DIR] [--picture FILE.svg] [FILE.hex] [-- RADIOSIM-OPTIONS...]

Builds radprog and radiosim (in build/ unless --build-dir says otherwise), starts radiosim,
runs radprog on FILE.hex (default examples/demo_firmware.hex) against it, and compares the
radio's flash with the file. Run as root, it first installs the Debian packages the build
needs (tools/setup.sh build); as another user it names the command when one is missing.
  --paced      the radio answers at the line's real speed (9600 bit/s: about 35 s in all);
               the default is unpaced, which takes only radprog's own waits (about 15 s)
  --build-dir  the CMake build folder to use
  --picture    trace radprog's run (RADPROG_TRACE) and draw the trace with radprog-trace
               into FILE.svg (tools/make_demo_picture.sh makes the one the docs show)
  -- ...       further options for radiosim, e.g. "-- --corrupt 10" to watch a personality
               restore, or "-- --corrupt 10 --fail-restores 10" to watch ten restores fail
               and the saved copy brought back by radprog-personality (radiosim --help
               lists them)
Any key while radprog runs aborts it, as on a real radio.
EOF
}

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$root/build
pace=--unpaced
hex=$root/examples/demo_firmware.hex
radiosim_options=()
picture=
while [ $# -gt 0 ]; do
  case $1 in
    --paced) pace=--paced ;;
    --unpaced) pace=--unpaced ;;
    --build-dir)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      build_dir=$2
      shift
      ;;
    --picture)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      picture=$2
      shift
      ;;
    -h | --help) usage; exit 0 ;;
    --) shift; radiosim_options=("$@"); break ;;
    -*) echo "demo: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) hex=$1 ;;
  esac
  shift
done
[ -r "$hex" ] || { echo "demo: cannot read $hex" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/radprog-demo.XXXXXX")
radiosim_pid=
cleanup() {
  if [ -n "$radiosim_pid" ] && kill -0 "$radiosim_pid" 2>/dev/null; then
    kill "$radiosim_pid" 2>/dev/null || true
    wait "$radiosim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The build's packages first: installed when run as root; as another user a missing one
# ends the demo here with the one command that installs it.
"$root/tools/setup.sh" build
echo "== Building radprog, radprog-personality and radiosim in $build_dir"
if ! { cmake -S "$root" --preset default -B "$build_dir" &&
       cmake --build "$build_dir" --target radprog radprog-personality radiosim hex_image \
         radprog-trace; } >"$work/build.log" 2>&1; then
  cat "$work/build.log"
  echo "demo: the build failed" >&2
  exit 1
fi

# start_radiosim LOG OPTIONS...: one radiosim session; sets $slave and $radiosim_pid.
start_radiosim() {
  local log=$1
  shift
  "$build_dir/tools/radiosim" "$pace" --log "$work/$log" "$@" \
    >"$work/radiosim.out" 2>>"$work/radiosim.err" &
  radiosim_pid=$!
  slave=
  for _ in $(seq 100); do
    if [ "$(wc -l <"$work/radiosim.out")" -ge 1 ]; then
      slave=$(head -n 1 "$work/radiosim.out")
      break
    fi
    kill -0 "$radiosim_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$slave" ]; then
    cat "$work/radiosim.err" >&2
    echo "demo: radiosim did not start" >&2
    exit 1
  fi
  echo "   the radio is on $slave"
}

# radiosim ends by itself once the program has closed the line, and then writes its files.
end_radiosim() {
  for _ in $(seq 100); do
    kill -0 "$radiosim_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$radiosim_pid" 2>/dev/null; then
    kill "$radiosim_pid"
  fi
  wait "$radiosim_pid" 2>/dev/null || true
  radiosim_pid=
}

# The copies of the personality go to the demo's own folder.
export RADPROG_PERSONALITY_DIR=$work/personalities

echo "== Starting the simulated radio ($pace)"
start_radiosim radio.log --flash-out "$work/flash.bin" --eeprom-out "$work/eeprom.bin" \
  "${radiosim_options[@]}"
echo "== Running: RADPROG_COM1=$slave radprog $(basename "$hex")"

trace=()
[ -z "$picture" ] || trace=(RADPROG_TRACE="$work/run.trace")
set +e
env "${trace[@]}" RADPROG_COM1="$slave" "$build_dir/radprog" "$hex" \
  2> >(tee "$work/radprog.err" >&2) | tee "$work/console.txt"
radprog_status=${PIPESTATUS[0]}
set -e
end_radiosim
if [ -n "$picture" ]; then
  "$build_dir/tools/radprog-trace" svg "$work/run.trace" -o "$picture"
  echo "== The run's trace drawn into $picture"
fi
# The process substitution may still be writing the last line.
for _ in $(seq 20); do
  grep -q "Closing down port" "$work/console.txt" && break
  sleep 0.1
done
sleep 0.2

# After ten failed restores standard error gives the command that brings the copy back: run
# it as printed against the same radio, its corrupted EEPROM carried into a new session.
restore_command=$(sed -n 's/^radprog: to restore it: //p' "$work/radprog.err" | tail -n 1)
copy=$(sed -n 's/^radprog: the personality is saved in //p' "$work/radprog.err" | tail -n 1)
restore_status=
compare_status=
if [ -n "$restore_command" ] && [ -f "$work/eeprom.bin" ]; then
  echo
  echo "== The personality was not restored. The same radio, as it was left:"
  start_radiosim radio-restore.log --eeprom "$work/eeprom.bin" \
    --eeprom-out "$work/eeprom-restored.bin"
  echo "== Running what radprog said: $restore_command"
  set +e
  PATH=$build_dir:$PATH RADPROG_COM1=$slave sh -c "$restore_command"
  restore_status=$?
  set -e
  end_radiosim

  echo
  echo "== Comparing the radio with the saved copy"
  start_radiosim radio-compare.log --eeprom "$work/eeprom-restored.bin"
  set +e
  RADPROG_COM1=$slave "$build_dir/radprog-personality" compare "$copy"
  compare_status=$?
  set -e
  end_radiosim
fi

echo
echo "== Result"
echo "   radprog's exit code: $radprog_status"
[ -n "$restore_status" ] && echo "   radprog-personality restore's exit code: $restore_status"
[ -n "$compare_status" ] && echo "   radprog-personality compare's exit code: $compare_status"
sed 's/^/   /' "$work/radiosim.err"
"$build_dir/tools/hex_image" "$hex" "$work/expected.bin"
verdict=0
if ! grep -q "Radio programmed." "$work/console.txt"; then
  echo "   radprog did not report the radio as programmed"
  verdict=1
fi
if [ ! -f "$work/flash.bin" ] || ! cmp -s "$work/expected.bin" "$work/flash.bin"; then
  echo "   the radio's flash does not hold the file"
  verdict=1
fi
if [ "$radprog_status" -ne 0 ]; then verdict=1; fi
if [ -n "$restore_command" ]; then
  if [ "$restore_status" != 0 ] || [ "$compare_status" != 0 ] ||
     ! cmp -s "$copy" "$work/eeprom-restored.bin"; then
    echo "   the saved copy did not bring the personality back"
    verdict=1
  fi
fi
if [ "$verdict" -eq 0 ]; then
  echo "PASS: the radio's 64 KiB flash holds exactly $(basename "$hex"), byte for byte."
  if [ -n "$restore_command" ]; then
    echo "      Its ten restores failed; the copy saved before the flashing, written back by"
    echo "      radprog-personality, is its EEPROM again, byte for byte."
  elif grep -q "The eeprom has been restored" "$work/console.txt"; then
    echo "      Its personality was corrupted by the flashing and has been restored."
  elif grep -q "The eeprom was not corrupted" "$work/console.txt"; then
    echo "      Its personality came through the flashing unchanged."
  fi
else
  echo "FAIL: see above; the radio's last events were:"
  tail -n 15 "$work/radio.log" | sed 's/^/   /'
fi
exit "$verdict"
