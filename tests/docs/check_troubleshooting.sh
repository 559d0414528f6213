#!/usr/bin/env bash
# The troubleshooting table of docs/troubleshooting.md and the TROUBLESHOOTING section of
# radprog's manual page are one table written twice: each row, cell by cell, in the same
# order, once the markup of each (Markdown's backticks, roff's fonts and escapes) is gone.
#   check_troubleshooting.sh DOC PAGE
set -u
doc=$1
page=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Plain text: no font changes, backticks or escapes, no blanks at either end.
plain() {
  sed -E 's/\\f[BIRP]//g; s/\\-/-/g; s/\.\\\|\.\\\|\./.../g; s/\\\(dq/"/g; s/\\\(aq/'"'"'/g; s/`//g;
          s/^[[:space:]]+//; s/[[:space:]]+$//'
}

# The Markdown table: its rows but the line under the header, one cell a line, a blank line
# after each row.
awk '/^\|/ && !/^\|[-| ]+\|$/ {
       line = $0; sub(/^\| */, "", line); sub(/ *\|$/, "", line)
       n = split(line, cells, / \| /)
       for (i = 1; i <= n; i++) print cells[i]
       print ""
     }' "$doc" | plain >"$work/doc"

# The page's tbl table: the header row, then each T{ ... T} cell; three cells a row.
sed -n '/^\.SH TROUBLESHOOTING/,/^\.SH /p' "$page" | sed -n '/^\.TS/,/^\.TE/p' |
  awk 'BEGIN { header = 0 }
       /^\.T[SE]/ { next }
       /\.$/ && !header && !/T[{}]/ { header = 1; next }   # the format line ends the options
       !header { next }
       /^T\{$/ { cell = ""; inside = 1; next }
       /^T\}(@T\{)?$/ { print cell; cells++; if (cells % 3 == 0) print ""; cell = ""; next }
       inside { cell = cell " " $0; next }
       { n = split($0, parts, "@"); for (i = 1; i <= n; i++) print parts[i]; print "" }' |
  plain >"$work/page"

rows_doc=$(grep -c '^$' "$work/doc")
rows_page=$(grep -c '^$' "$work/page")
if [ "$rows_doc" -lt 2 ] || [ "$rows_page" -lt 2 ]; then
  echo "FAIL: no table found ($doc: $rows_doc rows, $page: $rows_page rows)"
  exit 1
fi
if ! diff -u --label "$doc" --label "$page" "$work/doc" "$work/page"; then
  echo "FAIL: the troubleshooting tables of $doc and $page differ (above; one cell a line)"
  exit 1
fi
echo "ok: $rows_doc rows, the same in both"
