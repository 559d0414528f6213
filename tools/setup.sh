#!/usr/bin/env bash
# Installs the Debian packages the demo, the tests, the fuzz targets and the package need
# (tools/packages lists them by group). Run it as root; tools/demo.sh and tools/run_tests.sh
# run it for their own groups. As another user it installs nothing and names the command.
#   tools/setup.sh                  installs every group's missing packages
#   tools/setup.sh GROUP...         only those groups' (build, tests, fuzz, package, ...)
#   tools/setup.sh --check GROUP... installs nothing: names the missing packages on one line
#                                   and exits 1 when one is missing
# ser2net's own service is never started: Debian's package starts it at the install, and
# its shipped configuration opens /dev/ttyS0, /dev/ttyS1, ..., which can move the RTS and
# DTR lines of a radio on one of those ports and so its programming voltage. The tests
# start ser2net themselves and need no service. During the install a policy-rc.d refuses
# every service start; a ser2net installed here is then kept from starting at boot too.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

check_only=0
if [ "${1:-}" = --check ]; then
  check_only=1
  shift
fi

# The packages of the named groups (all groups when none is named).
packages_of() {
  local wanted=" $* "
  local group rest
  while read -r group rest; do
    case $group in '' | '#'*) continue ;; esac
    group=${group%:}
    if [ $# -eq 0 ] || [[ $wanted == *" $group "* ]]; then echo "$rest"; fi
  done <"$here/packages"
}

for group in "$@"; do
  grep -q "^$group:" "$here/packages" || { echo "setup.sh: no group '$group' in tools/packages" >&2; exit 2; }
done
read -ra wanted <<<"$(packages_of "$@" | tr '\n' ' ')"
missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$check_only" -eq 1 ]; then
  echo "$0: missing packages: ${missing[*]} (install them with: sudo tools/setup.sh $*)" >&2
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: missing packages: ${missing[*]}; install them, as root, with: sudo $0 $*" >&2
  exit 1
fi

policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# tools/setup.sh: no service starts while radprog installs packages\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  made_policy=1
fi
trap '[ "$made_policy" -eq 1 ] && rm -f "$policy"' EXIT

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"

if [[ " ${missing[*]} " == *" ser2net "* ]]; then
  # Installed just now: not at boot either. A ser2net that was there before is left as it is.
  if command -v systemctl >/dev/null; then
    systemctl disable --quiet ser2net.service 2>/dev/null || true
  else
    rm -f /etc/systemd/system/*.wants/ser2net.service
  fi
  if [ -x /etc/init.d/ser2net ] && command -v update-rc.d >/dev/null; then
    update-rc.d ser2net disable >/dev/null 2>&1 || true
  fi
fi
