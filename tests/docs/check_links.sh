#!/usr/bin/env bash
# The README's table of documents lists every guide in docs/, and every relative link of the
# README, CONTRIBUTING.md and the guides leads to a file that exists.
#   check_links.sh SOURCE_DIR
set -u
root=$1
failures=0
for guide in "$root"/docs/*.md; do
  name=docs/$(basename "$guide")
  grep -qF "]($name)" "$root/README.md" || { echo "FAIL: README.md does not list $name"; failures=$((failures + 1)); }
done
for file in "$root/README.md" "$root/CONTRIBUTING.md" "$root"/docs/*.md; do
  folder=$(dirname "$file")
  while IFS= read -r target; do
    target=${target%%#*}
    [ -z "$target" ] && continue
    case $target in *://*) continue ;; esac
    [ -e "$folder/$target" ] || { echo "FAIL: ${file#"$root"/} links to $target, which does not exist"; failures=$((failures + 1)); }
  done < <(grep -oE '\]\([^)]+\)' "$file" | sed -E 's/^\]\(//; s/\)$//')
done
[ "$failures" -eq 0 ] && echo "ok: every guide listed, every link leads somewhere"
[ "$failures" -eq 0 ]
