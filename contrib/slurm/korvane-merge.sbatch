#!/bin/bash
# After an array of korvane-array.sbatch tasks: every part's report in one,
# REPORTS/all.json, and the list's lines of the maps not made (failed,
# cancelled, or in a part that left no report), REPORTS/rerun.txt, a list
# of its own to look into or run again. Says how many maps were made,
# skipped and failed; fails when any map is not made.
#
#   sbatch --dependency=afterany:ARRAY_JOB_ID korvane-merge.sbatch LIST REPORTS
#
#SBATCH --job-name=korvane-merge
#SBATCH --ntasks=1
#SBATCH --output=korvane-merge-%j.log
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: sbatch $0 LIST REPORTS" >&2
  exit 2
fi
list=$1
reports=$2
shopt -s nullglob
parts=("$reports"/part-*.json)
cat /dev/null "${parts[@]}" >"$reports/all.json"
count() { grep -c "\"status\": \"$1\"" "$reports/all.json" || true; }
# The list's job lines whose maps no report says are made or up to date.
grep -e '"status": "made"' -e '"status": "skipped"' "$reports/all.json" |
  sed -n 's/^{"line": \([0-9]*\),.*/\1/p' >"$reports/done-lines" || true
awk 'NR == FNR { done[$1] = 1; next } /^[ \t]*(#|$)/ { next } !(FNR in done)' \
  "$reports/done-lines" "$list" >"$reports/rerun.txt"
rm -f "$reports/done-lines"
echo "korvane-merge: ${#parts[@]} reports: $(count made) made, $(count skipped) skipped," \
  "$(count failed) failed, $(count cancelled) cancelled; $(wc -l <"$reports/rerun.txt")" \
  "to rerun in $reports/rerun.txt"
[ ! -s "$reports/rerun.txt" ]
