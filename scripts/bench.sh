#!/usr/bin/env bash
# Streams 1 GiB jobs through korvane with a library that does nothing, beside
# a plain read(2) loop over the same bytes, from a file and through a pipe;
# then the converter's peak memory for a 40 MiB and a 4 GiB job.
#   bash scripts/bench.sh [GIB [CASE-FILTER [REPEATS]]]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF >/dev/null
cmake --build build/bench -j "$(nproc)" --target stream_bench korvane null_quarnel
build/bench/bench/stream_bench build/bench/korvane build/bench/bench/null-library "${1:-1}" "${2:-}" "${3:-5}"
