#!/usr/bin/env bash
# A manual page that groff and man format without one warning.
#   check_page.sh PAGE
set -u
page=$1
for tool in groff man; do
  if ! command -v "$tool" >/dev/null; then
    echo "FAIL: $page: $tool is not installed (Debian packages groff-base and man-db; .ci/run installs them)"
    exit 1
  fi
done
warnings=$(groff -ww -z -man "$page" 2>&1
           LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "FAIL: $page:"
  echo "$warnings"
  exit 1
fi
echo "ok: $page formats without warnings"
