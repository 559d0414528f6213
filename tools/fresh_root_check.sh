#!/usr/bin/env bash
# Proves the README's set-up on a fresh machine: makes a minbase Debian root with debootstrap
# from the mirror and suite this machine's apt is set up for, copies the committed tree in,
# and runs in it, as root, the README's first block ("Try it without a radio": tools/demo.sh
# and tools/run_tests.sh, which install what they need), exactly as the README writes it.
# It fails when the README's set-up falls short. Nothing is cached: every run starts from an
# empty root.
#   tools/fresh_root_check.sh [REPO]      (default: this repository, its HEAD)
# Runs as root. Everything happens in a mount and a process namespace of its own: the mounts
# (/proc, /dev, /dev/pts, /dev/shm) and every process started in the root end with it, and
# the root itself is then removed.
set -euo pipefail
repo=$(cd "${1:-$(dirname "$0")/..}" && pwd)
budget=${FRESH_ROOT_MINUTES:-45}
fail() { echo "fresh root: FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot, mounts)"
command -v debootstrap >/dev/null || fail "debootstrap is missing (tools/setup.sh ci)"

# The mirror and suite of this machine's Debian entries, read from its apt configuration:
# the entry whose suite is this release's codename.
. /etc/os-release
suite=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
read -r mirror keyring < <(
  {
    for f in /etc/apt/sources.list.d/*.sources; do [ -f "$f" ] && cat "$f" && echo; done
  } | awk -v suite="$suite" '
      function flush() { if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && uris != "") {
                           split(uris, u, " "); print u[1], (key == "" ? "-" : key); found = 1; exit } 
                         types = ""; suites = ""; uris = ""; key = "" }
      /^[ \t]*$/ { flush(); next }
      /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
      /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
      /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
      /^Signed-By:/ { sub(/^Signed-By:[ \t]*/, ""); key = $0 }
      END { if (!found) flush() }'
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -E 's/\[[^]]*\]//' "$f"
  done | awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2, "-"; exit }'
)
[ -n "${mirror:-}" ] || fail "no Debian entry for '$suite' in this machine's apt configuration"
keyring_option=()
[ "$keyring" != - ] && [ -f "$keyring" ] && keyring_option=(--keyring="$keyring")

# The README's blocks: the first sh block after each heading.
block_after() {
  awk -v heading="$1" '
    $0 == heading { seen = 1; next }
    seen && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' "$repo/README.md"
}
first_block=$(block_after "## Try it without a radio")
[ -n "$first_block" ] || fail "README.md has no sh block under 'Try it without a radio'"

root=$(mktemp -d "${TMPDIR:-/var/tmp}/radprog-fresh-root.XXXXXX")
cleanup() {
  # The namespace's mounts are gone with its last process; --one-file-system guards anyway.
  rm -rf --one-file-system "$root" "$root.debootstrap.log"
}
trap cleanup EXIT

echo "== fresh root: debootstrap --variant=minbase $suite into $root"
echo "== fresh root: the README's first block:"
sed 's/^/     /' <<<"$first_block"

inside() {
  set -euo pipefail
  root=$1 mirror=$2 suite=$3 repo=$4 first_block=$5
  shift 5
  debootstrap --variant=minbase "$@" "$suite" "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
    { tail -n 30 "$root.debootstrap.log" >&2; echo "fresh root: FAIL: debootstrap" >&2; exit 1; }
  rm -f "$root.debootstrap.log"
  mkdir -p "$root/root/radprog"
  git -C "$repo" archive HEAD | tar -x -C "$root/root/radprog"
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  # Every installed Debian machine names localhost in /etc/hosts (the installer writes it);
  # a minbase root has none, and "localhost" would then hang on whatever DNS answers.
  [ -e "$root/etc/hosts" ] ||
    printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
  mount -t proc proc "$root/proc"
  mount --bind /dev "$root/dev"
  mount -t devpts devpts "$root/dev/pts" -o newinstance,ptmxmode=0666,mode=0620
  mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
  mount -t tmpfs tmpfs "$root/dev/shm"
  run() {
    chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      bash -c "set -euo pipefail; set -x; cd /root/radprog; $1"
  }
  echo "== fresh root: the demo and the tests"
  run "$first_block" || { echo "fresh root: FAIL: the README's first block" >&2; exit 1; }
  # Its own processes only: the namespace holds nothing else.
  for comm in "$root"/proc/[0-9]*/comm; do
    if [ "$(cat "$comm" 2>/dev/null)" = ser2net ]; then
      echo "fresh root: FAIL: the set-up left a ser2net service running" >&2
      exit 1
    fi
  done
}

timeout --kill-after=30 "${budget}m" \
  unshare --mount --pid --fork --kill-child --propagation private \
  bash -c "$(declare -f inside); inside \"\$@\"" inside \
  "$root" "$mirror" "$suite" "$repo" "$first_block" "${keyring_option[@]}" ||
  fail "see above (a budget of $budget minutes)"
echo "== fresh root: PASS"
