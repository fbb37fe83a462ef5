#!/usr/bin/env bash
# contrib/slurm on a real Slurm: starts a single-node cluster from Debian's
# packages (munged, slurmctld, slurmd) on this machine alone, configured in
# a scratch folder on ports of its own, submits the array over a list of
# generated images (one of them broken), merges the reports, and checks
# every map pixel for pixel against its image and every report line; then
# submits the array again, which makes nothing and skips every map. Stops
# the cluster and removes the folder at the end, whatever happens.
#   scripts/slurm-test.sh [BUILD_DIR]   (default build/release; needs root)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
if [ "$(id -u)" -ne 0 ]; then
  echo "slurm-test: skipped: slurmd runs jobs as root"
  exit 0
fi
bash scripts/install-deps.sh slurmctld slurmd slurm-client munge python3-gdal python3-numpy

scratch=$(mktemp -d /tmp/korvane-slurm.XXXXXX)
export SLURM_CONF=$scratch/slurm.conf
cleanup() {
  [ -f "$scratch/slurmctld.pid" ] && scontrol shutdown >/dev/null 2>&1 || true
  local pids=()
  for daemon in slurmd slurmctld munged; do
    [ -f "$scratch/$daemon.pid" ] && pids+=("$(cat "$scratch/$daemon.pid")")
  done
  [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null || true
  # Gone before their folder is: at most 10 s, then for good.
  for _ in $(seq 50); do
    kill -0 "${pids[@]}" 2>/dev/null || break
    sleep 0.2
  done
  [ ${#pids[@]} -gt 0 ] && kill -9 "${pids[@]}" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "slurm-test: FAILED: $*"
  for log in slurmctld slurmd; do
    echo "--- $log.log"
    tail -n 20 "$scratch/$log.log" 2>/dev/null || true
  done
  exit 1
}

# munge: its own key and socket.
dd if=/dev/urandom of="$scratch/munge.key" bs=1024 count=1 status=none
chmod 600 "$scratch/munge.key"
munged --force --key-file="$scratch/munge.key" --socket="$scratch/munge.socket" \
  --pid-file="$scratch/munged.pid" --log-file="$scratch/munged.log" \
  --seed-file="$scratch/munged.seed"

read -r controller_port node_port < <(python3 -c '
import socket
ports = []
for _ in range(2):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); ports.append(s); 
print(*[s.getsockname()[1] for s in ports])')
node=$(hostname -s)
cores=$(nproc)
mkdir -p "$scratch/state" "$scratch/spool" "$scratch/work"
cat >"$SLURM_CONF" <<EOF
ClusterName=korvane-test
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$scratch/munge.socket
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool
SlurmctldPidFile=$scratch/slurmctld.pid
SlurmdPidFile=$scratch/slurmd.pid
SlurmctldLogFile=$scratch/slurmctld.log
SlurmdLogFile=$scratch/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cores State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -f "$SLURM_CONF"
slurmd -f "$SLURM_CONF"
for _ in $(seq 60); do
  sinfo --noheader --format=%t 2>/dev/null | grep -q idle && break
  sleep 1
done
sinfo --noheader --format=%t | grep -q idle || fail "the node did not come up"

# The images and the list: twelve maps, two with options of their own, and
# one broken image.
work=$scratch/work
list=$work/maps.txt
echo "# a survey" >"$list"
for k in $(seq 12); do
  extension=$([ $((k % 2)) -eq 0 ] && echo png || echo ppm)
  "$build/bench/make_image" rgb $((200 + 53 * k)) $((180 + 41 * k)) "$work/in$k.$extension" "$k"
  options=""
  [ "$k" -eq 3 ] && options="--compress zstd"
  [ "$k" -eq 7 ] && options="--resampling nearest --level 9"
  echo "'$work/in$k.$extension' '$work/out/map$k.tif' $options" >>"$list"
done
echo "not an image" >"$work/broken.png"
echo "$work/broken.png $work/out/broken.tif" >>"$list"
mkdir -p "$work/out"

export KORVANE_RUN=$build/korvane-run
submit() {
  local array
  array=$(sbatch --parsable --array=1-3 --chdir="$work" --output="$work/task-%a.log" \
    contrib/slurm/korvane-array.sbatch "$list" "$work/reports")
  # The array fails with its broken image; the merge runs after it anyway.
  timeout 300 sbatch --wait --dependency="afterany:$array" --chdir="$work" \
    --output="$work/merge.log" contrib/slurm/korvane-merge.sbatch "$list" "$work/reports" ||
    true
  cat "$work/merge.log"
}
submit
grep -q "korvane-merge: 3 reports: 12 made, 0 skipped, 1 failed, 0 cancelled; 1 to rerun" \
  "$work/merge.log" || fail "the merge says: $(cat "$work/merge.log")"
[ "$(cat "$work/reports/rerun.txt")" = "$work/broken.png $work/out/broken.tif" ] ||
  fail "rerun.txt holds: $(cat "$work/reports/rerun.txt")"

/usr/bin/python3 - "$list" "$work/reports/all.json" <<'EOF' || fail "the maps or reports are wrong"
import json, shlex, sys
from osgeo import gdal
gdal.UseExceptions()
jobs = {}
with open(sys.argv[1]) as f:
    for number, line in enumerate(f, 1):
        words = shlex.split(line, comments=True)
        if words:
            jobs[number] = words
reports = [json.loads(line) for line in open(sys.argv[2])]
assert sorted(r['line'] for r in reports) == sorted(jobs), 'a job has no report line, or two'
for report in reports:
    words = jobs[report['line']]
    assert [report['input'], report['output']] == words[:2], report
    if words[0].endswith('broken.png'):
        assert report['status'] == 'failed' and 'cannot read' in report['message'], report
        continue
    assert report['status'] == 'made' and report['message'] == '', report
    assert report['bytes_out'] > 0 and report['seconds'] > 0, report
    given, made = gdal.Open(words[0]), gdal.Open(words[1])
    if (given.ReadAsArray() != made.ReadAsArray()).any():
        raise AssertionError(f'{words[1]} differs from {words[0]}')
    compression = made.GetMetadata('IMAGE_STRUCTURE').get('COMPRESSION')
    assert compression == ('ZSTD' if '--compress' in words else 'DEFLATE'), compression
print(f'slurm-test: {len(reports)} report lines and every map checked')
EOF

# Again: every map up to date, nothing made.
rm -rf "$work/reports"
submit
grep -q "korvane-merge: 3 reports: 0 made, 12 skipped, 1 failed, 0 cancelled; 1 to rerun" \
  "$work/merge.log" || fail "the second run's merge says: $(cat "$work/merge.log")"
echo "slurm-test: passed"
