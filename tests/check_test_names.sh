#!/usr/bin/env bash
# Every test CTest lists reads by name: a table of cases whose case gtest can only show as
# its bytes ("GetParam() = 16-byte object <...>") needs a PrintTo for its case.
#   check_test_names.sh BUILD_DIR
set -u
unreadable=$(ctest --test-dir "$1" -N | grep -- '-byte object <' | sed -E 's/ +# GetParam.*//; s/^ *Test +#[0-9]+: //')
if [ -n "$unreadable" ]; then
  echo "FAIL: these tests show their case as bytes; give the case struct a PrintTo:"
  echo "$unreadable"
  exit 1
fi
echo "ok: every test's case prints by name"
