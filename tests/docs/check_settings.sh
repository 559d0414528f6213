#!/usr/bin/env bash
# The settings a manual page names in its ENVIRONMENT section against the settings the
# program's sources read through setting_value (the environment and the configuration
# files, platform/settings.h) or getenv. Names are RADPROG_*; a run of digits at the end is a family (RADPROG_COM1
# ... RADPROG_COM4 are RADPROG_COM). Fails on a setting read but not documented, and on one
# documented but never read.
#   check_settings.sh PAGE SOURCE...
set -u
page=$1
shift

families() { grep -oE 'RADPROG_[A-Z0-9_]+' | sed -E 's/[0-9]+$//' | sort -u; }

# What the sources read: setting_value("NAME") or getenv("NAME"), or either with an
# identifier set from a "RADPROG_..." literal in the same file. The settings layer's own
# getenv(SETTING_NAMES[...]) reads only what its callers ask for.
read_by_code() {
  local file text call argument name status=0
  for file in "$@"; do
    [ -f "$file" ] || continue
    text=$(tr '\n' ' ' <"$file")
    while IFS= read -r call; do
      [ -n "$call" ] || continue
      argument=$(sed -E 's/^((secure_)?getenv|setting_value)[[:space:]]*\([[:space:]]*//; s/[[:space:]]*\)$//' <<<"$call")
      [[ $argument =~ ^SETTING_NAMES\[ || $argument =~ ^const[[:space:]] ]] && continue  # the layer itself
      if [[ $argument =~ ^\"([^\"]*)\"$ ]]; then
        name=${BASH_REMATCH[1]}
      elif [[ $argument =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]]; then
        name=$(grep -oE "\\b$argument(\\[[0-9]*\\])?[[:space:]]*=[[:space:]]*\"[A-Z0-9_]+\"" <<<"$text" |
               head -n 1 | sed -E 's/.*"([A-Z0-9_]+)"/\1/')
        if [ -z "$name" ]; then
          echo "cannot tell which setting getenv($argument) reads in $file" >&2
          status=1
          continue
        fi
      else
        echo "cannot tell which setting getenv($argument) reads in $file" >&2
        status=1
        continue
      fi
      echo "$name"
    done < <(grep -oE '\b((secure_)?getenv|setting_value)[[:space:]]*\([^)]*\)' <<<"$text")
  done
  return $status
}

code=$(read_by_code "$@") || exit 1
code=$(families <<<"$code")
documented=$(sed -n '/^\.SH ENVIRONMENT/,/^\.SH /p' "$page" | families)

failures=0
compare() {  # compare WHERE DOCUMENTED
  local where=$1 listed=$2 missing extra
  missing=$(comm -23 <(echo "$code") <(echo "$listed") | sed '/^$/d')
  extra=$(comm -13 <(echo "$code") <(echo "$listed") | sed '/^$/d')
  if [ -n "$missing" ]; then
    echo "FAIL: read by the code but not in $where:" $missing
    failures=$((failures + 1))
  fi
  if [ -n "$extra" ]; then
    echo "FAIL: in $where but never read by the code:" $extra
    failures=$((failures + 1))
  fi
}
compare "$page (ENVIRONMENT)" "$documented"
echo "settings read by the code:" $code
[ "$failures" -eq 0 ]
