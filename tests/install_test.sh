#!/usr/bin/env bash
# What cmake --install and cpack make, used as a packager and an integrator
# would: install_test.sh BUILD SOURCE tree|deb|ninja|deps|readme [FLAGS]. Everything goes into
# a scratch folder; nothing is installed on the system. FLAGS are what a
# program linked to the build's libraries needs (its sanitizers).
set -euo pipefail
build=$1
source=$2
mode=$3
flags=${4:-}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/korvane-install-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "install test: $*" >&2
  exit 1
}

# The README's example with the installed korvane-run, which finds its
# converter and the library from its own place.
convert_sample() {
  local run=$1
  "$run" -q "$source/samples/relief.png" "$scratch/relief.tif" || fail "$run did not convert the sample"
  [ -s "$scratch/relief.tif" ] || fail "no map from $run"
  "$run" "$source/samples/relief.png" "$scratch/relief.tif" 2>/dev/null |
    grep -q "georeferenced: EPSG:32633" || fail "the sample's map is not georeferenced"
}

if [ "$mode" = readme ]; then
  # The README's row for the test command names what its Slurm step
  # installs beyond the build's packages, the daemons it starts, and that
  # they run as root.
  row=$(grep '^| `bash scripts/test.sh`' "$source/README.md") || fail "the README has no row for scripts/test.sh"
  build_packages=$(sed -n 's|^bash scripts/install-deps.sh ||p' "$source/scripts/test.sh")
  slurm_packages=$(sed -n 's|^bash scripts/install-deps.sh ||p' "$source/scripts/slurm-test.sh")
  daemons=$(grep -o '^\(munged\|slurmctld\|slurmd\) ' "$source/scripts/slurm-test.sh")
  [ -n "$slurm_packages" ] && [ "$(wc -w <<<"$daemons")" -eq 3 ] || fail "scripts/slurm-test.sh no longer reads as this test expects"
  for word in $slurm_packages $daemons; do
    grep -qw -- "$word" <<<"$build_packages" && continue
    grep -q "\`$word\`" <<<"$row" || fail "the README's row for scripts/test.sh does not name $word"
  done
  grep -q "as root" <<<"$row" || fail "the README's row for scripts/test.sh does not say its Slurm runs as root"
  echo "install test: the README names the Slurm the test command installs and starts"
elif [ "$mode" = deps ]; then
  # scripts/install-deps.sh while another apt holds a lock, with apt-get's
  # real locking on a package state of its own in the scratch folder (no
  # sources, so the package asked for is not found once the lock is got).
  [ "$(id -u)" -eq 0 ] || { echo "install test: not root, scripts/install-deps.sh would call sudo"; exit 77; }
  apt=$scratch/apt
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/dpkg" "$apt/parts" "$apt/log"
  : >"$apt/dpkg/status"
  : >"$apt/sources.list"
  cat >"$apt/apt.conf" <<CONF
Dir::State "$apt";
Dir::State::Lists "$apt/lists";
Dir::State::status "$apt/dpkg/status";
Dir::Cache "$apt/cache";
Dir::Log "$apt/log";
Dir::Etc::SourceList "$apt/sources.list";
Dir::Etc::SourceParts "$apt/parts";
CONF
  # Holds LOCK as apt and dpkg take theirs (fcntl) for a few seconds.
  hold() {
    /usr/bin/python3 -c 'import fcntl, sys, time
f = open(sys.argv[1], "a")
fcntl.lockf(f, fcntl.LOCK_EX)
print(flush=True)
time.sleep(3)' "$1" | head -n 1
  }
  for lock in lists/lock dpkg/lock-frontend; do
    holder=$scratch/holder.out
    hold "$apt/$lock" >"$holder" &
    until [ -s "$holder" ]; do sleep 0.1; done
    said=$(APT_CONFIG=$apt/apt.conf bash "$source/scripts/install-deps.sh" korvane-no-such-package 2>&1) &&
      fail "install-deps.sh installed a package that does not exist"
    wait
    grep -q "Unable to locate package korvane-no-such-package" <<<"$said" ||
      fail "install-deps.sh did not wait for $lock: $said"
  done
  echo "install test: install-deps.sh waits for the package lists' and dpkg's locks"
elif [ "$mode" = ninja ]; then
  # The source configured for Ninja, as packagers often build it: the whole
  # graph must be one Ninja takes (no target named as a file it makes), and
  # the package's documents build. Cheap: only those are built.
  command -v ninja >/dev/null || fail "ninja is not installed (scripts/install-deps.sh installs it)"
  cmake -G Ninja -S "$source" -B "$scratch/ninja" -DKORVANE_TESTS=OFF >/dev/null
  ninja -C "$scratch/ninja" -n >/dev/null || fail "Ninja refuses the build graph"
  ninja -C "$scratch/ninja" doc/changelog.gz >/dev/null || fail "Ninja does not build the changelog"
  gzip -dc "$scratch/ninja/doc/changelog.gz" | grep -q "^korvane (" || fail "the changelog Ninja made is not one"
  echo "install test: Ninja takes the build graph and builds the documents"
elif [ "$mode" = tree ]; then
  prefix=$scratch/prefix
  cmake --install "$build" --prefix "$prefix" >/dev/null
  libdir=$(cd "$prefix" && dirname "$(find . -name libkorvane-client.a | head -n 1)")
  for file in bin/korvane-run libexec/korvane/korvane libexec/korvane/libQuarnel.so \
    include/korvane/converter_process.h "$libdir/libkorvane-client.a" \
    "$libdir/libkorvane-client.so.1" "$libdir/pkgconfig/korvane-client.pc" \
    "$libdir/cmake/Korvane/KorvaneConfig.cmake" share/man/man1/korvane-run.1.gz \
    share/man/man1/korvane.1.gz share/bash-completion/completions/korvane-run \
    share/doc/korvane/LICENSE share/doc/korvane/copyright share/doc/korvane/changelog.gz \
    share/doc/korvane/examples/slurm/korvane-array.sbatch; do
    [ -e "$prefix/$file" ] || fail "cmake --install put no $file"
  done
  [ ! -e "$prefix/bin/korvane" ] || fail "the converter belongs in libexec, not bin"
  convert_sample "$prefix/bin/korvane-run"
  # The installed completion, in a folder of files: --samples completes the
  # sample types the program takes (as its refusal lists them), each one it
  # takes, and options of numbers complete nothing.
  complete_words() {
    (cd "$scratch" && bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
      _korvane_run; printf "%s\n" "${COMPREPLY[@]}"' - \
      "$prefix/share/bash-completion/completions/korvane-run" "$prefix/bin/korvane-run" "$@")
  }
  said=$("$prefix/bin/korvane-run" --samples no-such-type in.png out.tif 2>&1) && fail "--samples no-such-type was taken"
  types=$(sed -n "s/^korvane-run: --samples takes \(.*\), not 'no-such-type'\$/\1/p" <<<"$said" |
    sed 's/, / /g; s/ or / /' | tr ' ' '\n')
  [ "$(wc -l <<<"$types")" -ge 8 ] || fail "the refusal of --samples does not list the types: $said"
  # Each case: the option, the word begun, what completes it.
  for case in "--samples||$types" "--samples|fl|$(grep '^fl' <<<"$types")" "--bands||" "--max-z-error||"; do
    IFS='|' read -r option begun expected <<<"${case//$'\n'/ }"
    got=$(complete_words "$option" "$begun" | tr '\n' ' ')
    [ "${got% }" = "$expected" ] || fail "completing '$option $begun' gives '$got', not '$expected'"
  done
  for type in $(complete_words --samples ""); do
    status=0
    "$prefix/bin/korvane-run" --samples "$type" "$scratch/no-such.png" "$scratch/out.tif" 2>/dev/null || status=$?
    [ $status -eq 1 ] || fail "--samples $type, as completed, is not taken"
  done
  if command -v man >/dev/null; then
    man -l "$prefix/share/man/man1/korvane-run.1.gz" 2>/dev/null | grep -q -- "--compress" ||
      fail "korvane-run(1) lacks its options"
    man -l "$prefix/share/man/man1/korvane-run.1.gz" 2>/dev/null | grep -q -- "--batch survey.txt" ||
      fail "korvane-run(1) lacks the batch example"
    man -l "$prefix/share/man/man1/korvane.1.gz" 2>/dev/null | grep -q "OK(2): Map conversion sucessfull!" ||
      fail "korvane(1) lacks the status lines"
    # The synopsis holds each of --help's usage forms on a line of its own.
    forms=$("$prefix/bin/korvane-run" --help | sed -n '/^usage: /,/^$/{s/^usage: *//;s/^ *//;/./p}')
    synopsis=$(MANWIDTH=80 man -l "$prefix/share/man/man1/korvane-run.1.gz" 2>/dev/null |
      sed -n '/^SYNOPSIS/,/^[A-Z]/{/^ /s/^ *//p}')
    [ "$(wc -l <<<"$forms")" -ge 2 ] && [ "$synopsis" = "$forms" ] ||
      fail "korvane-run(1)'s synopsis is not --help's usage forms, a line each: $synopsis"
    # Read at 80 columns: no warning from groff, and a row's cells on its row.
    for page in korvane-run.1.gz korvane.1.gz; do
      warnings=$(MANWIDTH=80 man -l "$prefix/share/man/man1/$page" 2>&1 >/dev/null)
      [ -z "$warnings" ] || fail "$page at 80 columns: $warnings"
    done
    MANWIDTH=80 man -l "$prefix/share/man/man1/korvane.1.gz" 2>/dev/null |
      grep -q "ERROR(1): + library text.*CreateMap failed.*255" ||
      fail "korvane(1) at 80 columns puts a row's cells apart"
  fi

  # A consumer of the client library, built against the installed tree.
  mkdir -p "$scratch/consumer"
  cat >"$scratch/consumer/consumer.cpp" <<'CPP'
#include <korvane/converter_process.h>
int main() {
  const auto event = korvane::client::parseStatusLine("OK(2): Map conversion sucessfull!");
  return event.kind == korvane::client::StatusEvent::Kind::kAcknowledgement && event.code == 2 ? 0 : 1;
}
CPP
  export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
  # The converter, where integrators are told to find it, drives the
  # installed example; without one, the example says so in a line.
  converter=$(pkg-config --variable=converter korvane-client)
  [ -x "$converter" ] || fail "pkg-config's converter '$converter' is not the converter"
  example=$prefix/share/doc/korvane/examples/convert_ppm.py
  printf 'P6\n2 2\n255\n\1\2\3\4\5\6\7\10\11\12\13\14' >"$scratch/in.ppm"
  python3 "$example" --converter "$converter" "$scratch/in.ppm" "$scratch/ppm.tif" ||
    fail "the installed example did not convert with the installed converter"
  said=$(cd "$scratch" && PATH=/usr/bin:/bin python3 "$example" in.ppm ppm.tif 2>&1 >/dev/null) &&
    fail "the example without a converter succeeded"
  [ "$(wc -l <<<"$said")" -eq 1 ] && grep -q "^convert_ppm.py: No such file or directory: 'korvane'" <<<"$said" ||
    fail "the example without a converter says: $said"
  # shellcheck disable=SC2086 # FLAGS are words
  c++ -std=c++17 $flags "$scratch/consumer/consumer.cpp" $(pkg-config --cflags --libs korvane-client) \
    -o "$scratch/consumer/shared"
  LD_LIBRARY_PATH="$prefix/$libdir" "$scratch/consumer/shared" || fail "the pkg-config consumer (shared) failed"
  # From the file itself: ldd runs the program, which a sanitizer may refuse.
  readelf -d "$scratch/consumer/shared" | grep -q 'NEEDED.*libkorvane-client\.so\.1' ||
    fail "not linked to the shared library"
  # shellcheck disable=SC2086
  c++ -std=c++17 $flags "$scratch/consumer/consumer.cpp" $(pkg-config --cflags korvane-client) \
    "$prefix/$libdir/libkorvane-client.a" -o "$scratch/consumer/static"
  "$scratch/consumer/static" || fail "the pkg-config consumer (static) failed"
  cat >"$scratch/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.18)
project(consumer CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(Korvane 0.2 REQUIRED)
if(NOT EXISTS "${KORVANE_CONVERTER}")
  message(FATAL_ERROR "KORVANE_CONVERTER is '${KORVANE_CONVERTER}'")
endif()
add_executable(shared consumer.cpp)
target_link_libraries(shared PRIVATE Korvane::client)
add_executable(static consumer.cpp)
target_link_libraries(static PRIVATE Korvane::client-static)
CMAKE
  cmake -S "$scratch/consumer" -B "$scratch/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="$flags" >/dev/null
  cmake --build "$scratch/consumer/build" >/dev/null
  "$scratch/consumer/build/shared" || fail "the find_package consumer (shared) failed"
  "$scratch/consumer/build/static" || fail "the find_package consumer (static) failed"
  echo "install test: the tree, its consumers and the sample are fine"
else
  said=$(cd "$build" && cpack -G DEB -B "$scratch/package" 2>&1) || fail "cpack failed: $said"
  ! grep -i -A 3 "warning" <<<"$said" || fail "cpack warns"
  deb=$(ls "$scratch"/package/*.deb)
  depends=$(dpkg-deb -f "$deb" Depends)
  for library in libtiff6 libpng16-16 libjpeg62-turbo libwebp7 libgeotiff5 libproj25; do
    grep -q "$library" <<<"$depends" || fail "the package does not depend on $library: $depends"
  done
  dpkg-deb -x "$deb" "$scratch/root"
  for file in usr/bin/korvane-run usr/libexec/korvane/korvane usr/libexec/korvane/libQuarnel.so; do
    [ -e "$scratch/root/$file" ] || fail "the package holds no $file"
  done
  convert_sample "$scratch/root/usr/bin/korvane-run"
  # The plug-in's soname is the file name the converter loads it by; the
  # shlibs file names the client library alone, as its soname says.
  soname() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p'; }
  [ "$(soname "$scratch/root/usr/libexec/korvane/libQuarnel.so")" = libQuarnel.so ] ||
    fail "libQuarnel.so's soname is '$(soname "$scratch/root/usr/libexec/korvane/libQuarnel.so")'"
  dpkg-deb -e "$deb" "$scratch/control"
  client=$(cd "$scratch/root" && find usr/lib -name 'libkorvane-client.so.*' -type f | head -n 1)
  client_soname=$(soname "$scratch/root/$client")
  version=$(dpkg-deb -f "$deb" Version)
  [ "$(cat "$scratch/control/shlibs")" = "${client_soname%.so.*} ${client_soname##*.so.} korvane (= $version)" ] ||
    fail "the shlibs file for $client_soname is: $(cat "$scratch/control/shlibs")"
  # Debian's own checks: no errors (warnings are shown).
  if command -v lintian >/dev/null; then
    lintian --fail-on error "$deb" ||
      fail "lintian finds errors in $(basename "$deb")"
  fi
  echo "install test: $(basename "$deb") unpacks and converts; Depends: $depends"
fi
