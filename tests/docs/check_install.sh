#!/usr/bin/env bash
# `cmake --install` into a prefix under DESTDIR: every program, manual page and document in
# its place, nothing written outside DESTDIR, and the installed radiosim knows its release.
#   check_install.sh BUILD_DIR VERSION PROGRAM...
set -u
build_dir=$1
version=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=/opt/radprog-install-check-$$
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! DESTDIR=$work/root cmake --install "$build_dir" --prefix "$prefix" >"$work/log" 2>&1; then
  cat "$work/log"
  fail "cmake --install failed"
fi
[ -e "$prefix" ] && fail "$prefix was written outside DESTDIR"
root=$work/root$prefix
expected=(share/doc/radprog/README.md share/doc/radprog/examples/demo_firmware.hex
          lib/udev/rules.d/61-radprog.rules)
# The README's guides, each one, and the pictures they show.
shopt -s nullglob  # no picture, no entry
for guide in "$(dirname "$0")"/../../docs/*.md "$(dirname "$0")"/../../docs/*.svg; do
  expected+=("share/doc/radprog/docs/$(basename "$guide")")
done
for program in "$@"; do
  expected+=("bin/$program" "share/man/man1/$program.1.gz")
done
for file in "${expected[@]}"; do
  [ -f "$root/$file" ] || fail "$file not installed"
done
for program in "$@"; do
  [ -x "$root/bin/$program" ] || fail "bin/$program is not executable"
  zcat "$root/share/man/man1/$program.1.gz" 2>/dev/null | grep -q "^\.TH .* \"radprog $version\"" ||
    fail "share/man/man1/$program.1.gz does not give release $version"
  # The paths a page names are the install's, not the build's configure-time prefix.
  if zcat "$root/share/man/man1/$program.1.gz" 2>/dev/null | grep -q "share/doc/radprog"; then
    zcat "$root/share/man/man1/$program.1.gz" | grep "share/doc/radprog" | grep -vq "$prefix/share/doc/radprog" &&
      fail "share/man/man1/$program.1.gz names a document folder outside $prefix"
  fi
done
found=$("$root/bin/radiosim" --version 2>&1)
[ "$found" = "radiosim $version" ] || fail "radiosim --version says '$found'"
unexpected=$(cd "$root" && find . -type f | sed 's|^\./||' | sort |
             comm -23 - <(printf '%s\n' "${expected[@]}" share/doc/radprog/copyright \
                          share/doc/radprog/changelog.gz | sort))
[ -z "$unexpected" ] || fail "unexpected files installed:" $unexpected
[ "$failures" -eq 0 ] && echo "ok: installed into DESTDIR$prefix"
[ "$failures" -eq 0 ]
