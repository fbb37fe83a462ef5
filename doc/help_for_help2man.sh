#!/usr/bin/env bash
# KORVANE_RUN's --help and --version as help2man reads a synopsis: it takes
# "Usage:" and "or:" lines, one usage form each, where korvane-run writes
# "usage:" and its other forms aligned under it. Nothing else is changed.
set -euo pipefail
"$KORVANE_RUN" "$@" | sed -e '/^usage: /,/^$/{s/^usage: /Usage: /;s/^       \([^ ]\)/  or:  \1/}'
