#!/usr/bin/env bash
# A program's manual page shows its result line with the program's own name, as the program
# writes it: "NAME: result: ", and no other program's.
#   check_result_line.sh PAGE NAME
set -u
page=$1
name=$2
shown=$(sed 's/\\-/-/g' "$page" | grep -oE '[a-z-]+: result: ' | sort -u)
if [ -z "$shown" ]; then
  echo "FAIL: $page shows no result line"
  exit 1
fi
if [ "$shown" != "$name: result: " ]; then
  echo "FAIL: $page shows the result line as:" $shown "(the program writes '$name: result: ')"
  exit 1
fi
echo "ok: $page shows '$name: result: '"
