#!/usr/bin/env bash
# Checks the Debian package as a user gets it: lintian finds no error; dpkg installs it into
# a fresh root with its own package database; the host satisfies every dependency; and the
# installed programs work: radprog's usage text, the manual pages, a whole demo flashing of
# the installed radprog against the installed radiosim with a line trace that shows the
# access code masked, the installed radprog-personality saving the radio's personality, and
# the installed radprog-check identifying it.
#   tools/check_package.sh PACKAGE.deb BUILD_DIR     (BUILD_DIR gives hex_image, the checker)
# Runs as root (CI does): dpkg --root installs as the package's owner, root.
set -euo pipefail
deb=$(realpath "$1")
build_dir=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/radprog-package.XXXXXX")
radiosim_pid=
cleanup() {
  [ -n "$radiosim_pid" ] && kill "$radiosim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== lintian $(basename "$deb")"
lintian --fail-on error --info --display-info "$deb" || fail "lintian reports errors"

echo "== dpkg -i into a fresh root"
# The root's own database holds no other package, so dpkg cannot see libc6 and the others
# there: the dependencies are checked against the host below, whose libraries the installed
# programs then run with.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --force-depends --install "$deb"
dpkg --root="$root" --status radprog | grep -q '^Status: install ok installed' ||
  fail "dpkg does not list radprog as installed"
dpkg --root="$root" --listfiles radprog

echo "== dependencies, against the host"
depends=$(dpkg-deb --field "$deb" Depends)
echo "   Depends: $depends"
[[ $depends == *libc6* && $depends == *libstdc++6* ]] || fail "shlibdeps gave no libc6 or libstdc++6"
IFS=',' read -ra clauses <<<"$depends"
for clause in "${clauses[@]}"; do
  satisfied=0
  IFS='|' read -ra choices <<<"$clause"
  for choice in "${choices[@]}"; do
    read -r name op version <<<"$(sed -E 's/[()]/ /g' <<<"$choice")"
    installed=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null) || continue
    if [ -z "${op:-}" ] || dpkg --compare-versions "$installed" "${op/>>/gt}" "$version"; then
      satisfied=1
    fi
  done
  [ "$satisfied" -eq 1 ] || fail "the host does not satisfy '$clause'"
done

bin=$root/usr/bin
doc=$root/usr/share/doc/radprog
echo "== the installed programs"
set +e
"$bin/radprog" </dev/null >"$work/usage.out" 2>"$work/usage.err"
status=$?
set -e
cat "$work/usage.out"
[ "$status" -eq 1 ] || fail "radprog without arguments ended with $status, not 1"
grep -q '^usage : radprog file \[-X\] \[/bbbb\]$' "$work/usage.out" || fail "no usage text"
version=$("$bin/radiosim" --version)
echo "   $version"
[[ $version == "radiosim $(dpkg-deb --field "$deb" Version)" ]] || fail "radiosim --version: $version"
for page in "$root"/usr/share/man/man1/*.1.gz; do
  program=$(basename "$page" .1.gz)
  [ -x "$bin/$program" ] || fail "a manual page for $program, but no such program"
  MANPATH=$root/usr/share/man man -w "$program" | grep -qx "$page" || fail "man does not find $page"
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null | grep . &&
    fail "$page formats with warnings"
  echo "   man $program: $(MANPATH=$root/usr/share/man MANWIDTH=80 man "$program" 2>/dev/null | sed -n 4p | sed 's/^ *//')"
done
for program in "$bin"/*; do
  [ -f "$root/usr/share/man/man1/$(basename "$program").1.gz" ] || fail "$program has no manual page"
done
# The udev rule where udev reads the packages' rules, inert as installed: a device no line
# lists skips to its end.
rule=$root/usr/lib/udev/rules.d/61-radprog.rules
[ -f "$rule" ] || fail "no udev rule at /usr/lib/udev/rules.d/61-radprog.rules"
grep -q '^ENV{RADPROG_PORT}!="?\*", GOTO="radprog_end"$' "$rule" || fail "the udev rule does not skip unlisted devices"
echo "   udev rule: /usr/lib/udev/rules.d/$(basename "$rule")"

# start_radiosim OPTIONS...: the installed radiosim in the background; sets $line to its line.
start_radiosim() {
  : >"$work/radiosim.out"
  "$bin/radiosim" --unpaced "$@" >"$work/radiosim.out" 2>"$work/radiosim.err" &
  radiosim_pid=$!
  line=
  for _ in $(seq 100); do
    line=$(head -n 1 "$work/radiosim.out")
    [ -n "$line" ] && break
    sleep 0.1
  done
  [ -n "$line" ] || fail "radiosim did not start: $(cat "$work/radiosim.err")"
}

# expect_usage PROGRAM OP N: the installed PROGRAM, without arguments, ends with a status
# that is OP N (as test(1) compares) and prints its usage line.
expect_usage() {
  local status
  set +e
  "$bin/$1" </dev/null >"$work/usage.out" 2>&1
  status=$?
  set -e
  [ "$status" "$2" "$3" ] && grep -q "^usage : $1" "$work/usage.out" ||
    fail "$1 without arguments: exit $status, $(cat "$work/usage.out")"
}

echo "== the demo, from the package"
hex=$doc/examples/demo_firmware.hex
start_radiosim --flash-out "$work/flash.bin"
set +e
RADPROG_COM1=$line RADPROG_PERSONALITY_DIR=$work/personalities RADPROG_TRACE=$work/trace.txt \
  "$bin/radprog" "$hex" </dev/null | tee "$work/console.txt"
status=${PIPESTATUS[0]}
set -e
wait "$radiosim_pid"
radiosim_pid=
"$build_dir/tools/hex_image" "$hex" "$work/expected.bin"
[ "$status" -eq 0 ] || fail "the installed radprog ended with $status"
grep -q 'Radio programmed\.' "$work/console.txt" || fail "radprog did not program the radio"
cmp -s "$work/expected.bin" "$work/flash.bin" || fail "the radio's flash does not hold the file"
code=$(sed -n 's/^RADPROG_ACCESS_CODE:STRING=//p' "$build_dir/CMakeCache.txt")
[ ${#code} -eq 5 ] || fail "no access code in $build_dir/CMakeCache.txt"
grep -cF -- '-> ** ** ** ** **  ' "$work/trace.txt" | grep -qx 1 || fail "the trace shows no masked access code"
code_hex=$(printf '%s' "$code" | od -An -tx1 | tr 'a-f' 'A-F' | sed 's/^ //')
if grep -qF -e "$code" -e "$code_hex" "$work/trace.txt"; then fail "the trace shows the access code"; fi
"$bin/radprog-trace" summary "$work/trace.txt" >"$work/summary.txt" ||
  fail "the installed radprog-trace could not read the installed radprog's trace"
grep -q '^records: ' "$work/summary.txt" || fail "radprog-trace's summary counts no records"
echo "PASS: the installed radprog flashed $(basename "$hex") into the installed radiosim;"
echo "      its trace holds $(wc -l <"$work/trace.txt") lines, the access code masked"

if [ -x "$bin/radprog-personality" ]; then
  echo "== radprog-personality, from the package"
  expect_usage radprog-personality -ne 0
  start_radiosim --eeprom-out "$work/eeprom.bin"
  RADPROG_COM1=$line "$bin/radprog-personality" save "$work/saved.bin" </dev/null >/dev/null ||
    fail "radprog-personality save failed"
  wait "$radiosim_pid"
  radiosim_pid=
  cmp -s "$work/saved.bin" "$work/eeprom.bin" || fail "the saved personality is not the radio's"
  echo "PASS: the installed radprog-personality saved the radio's $(stat -c %s "$work/saved.bin") bytes"
fi

if [ -x "$bin/radprog-check" ]; then
  echo "== radprog-check, from the package"
  expect_usage radprog-check -eq 2
  start_radiosim
  RADPROG_COM1=$line "$bin/radprog-check" radio </dev/null >"$work/check.out" ||
    fail "radprog-check radio failed: $(cat "$work/check.out")"
  wait "$radiosim_pid"
  radiosim_pid=
  grep -q '^Radio: revision ' "$work/check.out" || fail "radprog-check radio identified nothing"
  echo "PASS: the installed radprog-check identified the radio: $(grep '^Radio: ' "$work/check.out")"
fi
