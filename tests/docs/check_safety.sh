#!/usr/bin/env bash
# The signals the safety documents name against those the program handles: the abort, crash
# and ignored signals of the POSIX platform's handlers (their arrays in SIGNALS_SOURCE) must
# each be named in docs/safety.md and in radprog's manual page (section SAFETY), and the two
# documents must name the same signals. radprog-personality's page must name every abort and
# crash signal, since it says which of them end a command.
#   check_safety.sh SIGNALS_SOURCE SAFETY_DOC RADPROG_PAGE PERSONALITY_PAGE
set -u
source_file=$1
doc=$2
page=$3
personality_page=$4
names() { grep -oE '\bSIG[A-Z0-9]+\b' | sort -u | tr '\n' ' ' | sed 's/ $//'; }
array() {  # array NAME: the signals of `constexpr int NAME[] = {...};`
  tr '\n' ' ' <"$source_file" | grep -oE "\\b$1\\[\\][[:space:]]*=[[:space:]]*\\{[^}]*\\}" | names
}
handled_abort=$(array ABORT_SIGNALS)
handled_crash=$(array CRASH_SIGNALS)
handled_ignored=$(array IGNORED_SIGNALS)
failures=0
if [ -z "$handled_abort" ] || [ -z "$handled_crash" ] || [ -z "$handled_ignored" ]; then
  echo "FAIL: $source_file: no ABORT_SIGNALS, CRASH_SIGNALS or IGNORED_SIGNALS array found"
  exit 1
fi
in_doc=$(names <"$doc")
in_page=$(sed -n '/^\.SH SAFETY/,/^\.SH /p' "$page" | names)
in_personality=$(names <"$personality_page")
missing() {  # missing WHERE NAMED SIGNAL...
  local where=$1 named=" $2 " signal absent=""
  shift 2
  for signal in "$@"; do
    [[ $named == *" $signal "* ]] || absent="$absent $signal"
  done
  if [ -n "$absent" ]; then
    echo "FAIL: handled by the program but not named in $where:$absent"
    failures=$((failures + 1))
  fi
}
# shellcheck disable=SC2086
{
  missing "$doc" "$in_doc" $handled_abort $handled_crash $handled_ignored
  missing "$page (SAFETY)" "$in_page" $handled_abort $handled_crash $handled_ignored
  missing "$personality_page" "$in_personality" $handled_abort $handled_crash
}
if [ "$in_doc" != "$in_page" ]; then
  echo "FAIL: $doc names: $in_doc"
  echo "      $page (SAFETY) names: $in_page"
  failures=$((failures + 1))
fi
echo "handled: abort $handled_abort; crash $handled_crash; ignored $handled_ignored"
[ "$failures" -eq 0 ]
