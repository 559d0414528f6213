#!/usr/bin/env bash
# A program's --help and its manual page name the same signals (SIGKILL and SIGSTOP, which
# no program can catch, may appear in the page alone).
#   check_signals.sh PROGRAM PAGE
set -u
program=$1
page=$2
signals() { grep -o 'SIG[A-Z]\+' | grep -vx 'SIGKILL\|SIGSTOP' | sort -u | tr '\n' ' '; }
help=$("$program" --help 2>&1 | signals)
manual=$(signals <"$page")
if [ "$help" != "$manual" ]; then
  echo "FAIL: $program --help names: $help; its page names: $manual"
  exit 1
fi
echo "ok: both name $help"
