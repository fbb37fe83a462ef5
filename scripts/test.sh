#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three times: a
# normal build, one with AddressSanitizer and UndefinedBehaviorSanitizer, and
# one with ThreadSanitizer (for the finishing stage's two threads); then
# the batch's Slurm array on a real single-node cluster. The fuzz
# corpus is replayed in each, and each build must register the tests the
# documents name. First of all, every source file must be formatted and
# include only the parts below it.
set -euo pipefail
cd "$(dirname "$0")/.."
# GDAL's Python bindings and gdaladdo read the maps back and make the
# overviews they are held against, as a GIS user's tools would.
bash scripts/install-deps.sh python3-gdal python3-numpy gdal-bin

echo "== formatting"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
echo "== layers: no part includes one it may not reach"
python3 scripts/check_layers.py

# Tests the documents name; a build that does not register one fails.
named_tests=(FuzzCorpus.Job FuzzCorpus.Quarnel FuzzCorpus.Image Gdal.ReadsWhatTheInputSays
  Gdal.DifferentialAgainstGdal MapWriterTest.FaultsOfTheEnvironmentAreRefusalsThatLeaveTheOldMap
  ImageInputTest.ScratchFileFaultsFailTheRead RealWorld.VendoredFiles RealWorld.Corpus)
# Files from other projects' suites: the whole corpus where it lies beside
# the checkout, the vendored set of tests/realworld always.
if [ -d ../shared/realworld/data ]; then
  echo "== real-world corpus: ../shared/realworld/data, judged in every build (RealWorld.Corpus)"
else
  echo "== real-world corpus: ../shared/realworld/data is not here; RealWorld.Corpus is skipped"
fi

jobs=$(nproc)
run_suite() {
  local folder=$1
  shift
  echo "== $folder: configure and build"
  cmake -S . -B "$folder" -DKORVANE_WERROR=ON "$@" >/dev/null
  cmake --build "$folder" -j "$jobs"
  local registered
  registered=$(ctest --test-dir "$folder" -N)
  for name in "${named_tests[@]}"; do
    grep -q "Test *#[0-9]*: $name\$" <<<"$registered" || { echo "$folder: test $name is not registered"; exit 1; }
  done
  echo "== $folder: tests"
  ctest --test-dir "$folder" --output-on-failure -j "$jobs"
}

run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Locals read after their function returned are caught through fake stack
# frames (a runtime option: GCC 12 has no compile flag for it).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON
TSAN_OPTIONS=halt_on_error=1 run_suite build/tsan -DCMAKE_BUILD_TYPE=Debug -DKORVANE_TSAN=ON
echo "== all tests passed in all three builds"
# The batch's Slurm array on a cluster of this machine alone.
echo "== slurm: the array job on a single-node cluster"
bash scripts/slurm-test.sh build/release
