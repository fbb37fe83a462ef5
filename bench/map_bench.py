#!/usr/bin/python3
"""Times whole conversions: korvane-run against GDAL and libvips making the
same kind of map from the same image, all pinned to the same cores, runs
interleaved, medians of the repeats. Reports wall time, CPU time, the peak of
the memory of all processes of a run together (sampled, twice: resident sets
summed, which counts a shared library's pages once per process using it, and
proportional sets summed, which shares them out), the output's size, and each
figure's ratio to the best peer. Run by scripts/map-bench.sh.

  map_bench.py --bin BUILD --cores N --repeats R IMAGE...
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

SAMPLE_SECONDS = 0.005


def process_tree(root):
    """The pids of `root` and its descendants."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
            parents[int(entry)] = int(fields[1])
        except (OSError, IndexError, ValueError):
            continue
    tree, frontier = {root}, [root]
    while frontier:
        parent = frontier.pop()
        for pid, ppid in parents.items():
            if ppid == parent and pid not in tree:
                tree.add(pid)
                frontier.append(pid)
    return tree


def resident_bytes(pids):
    """Resident and proportional set sizes of `pids`, summed."""
    resident, proportional = 0, 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                for line in rollup:
                    field, _, value = line.partition(":")
                    if field == "Rss":
                        resident += int(value.split()[0]) * 1024
                    elif field == "Pss":
                        proportional += int(value.split()[0]) * 1024
        except (OSError, IndexError, ValueError):
            continue
    return resident, proportional


def run(command, cores, environment):
    """Wall seconds, CPU seconds, peak resident and proportional bytes of the
    whole tree."""
    pinned = ["taskset", "-c", f"0-{cores - 1}", "sh", "-c", command]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    child = subprocess.Popen(pinned, env=environment)
    peak, peak_proportional = 0, 0
    while child.poll() is None:
        resident, proportional = resident_bytes(process_tree(child.pid))
        peak = max(peak, resident)
        peak_proportional = max(peak_proportional, proportional)
        time.sleep(SAMPLE_SECONDS)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if child.returncode != 0:
        sys.exit(f"map_bench: '{command}' failed with status {child.returncode}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, peak, peak_proportional


def contenders(bin_dir, image, out):
    korvane_run = os.path.join(bin_dir, "korvane-run")
    read_image = os.path.join(bin_dir, "bench", "read_image")
    # korvane-run passes only absolute library folders on to the converter
    null_library = os.path.abspath(os.path.join(bin_dir, "bench", "null-library"))
    gdal_tiled = (f"gdal_translate -q -co TILED=YES -co COMPRESS=DEFLATE -co NUM_THREADS=ALL_CPUS"
                  f" {image} {out} && gdaladdo -q -r average --config GDAL_NUM_THREADS ALL_CPUS"
                  f" {out}")
    gdal_predictor = (f"gdal_translate -q -co TILED=YES -co COMPRESS=DEFLATE -co PREDICTOR=2"
                      f" -co NUM_THREADS=ALL_CPUS {image} {out} && gdaladdo -q -r average"
                      f" --config GDAL_NUM_THREADS ALL_CPUS --config PREDICTOR_OVERVIEW 2 {out}")
    return [
        # name, command, makes a map the targets compare
        ("korvane-run", f"{korvane_run} -q {image} {out}", True),
        ("gdal tiled+addo", gdal_tiled, True),
        ("gdal tiled+addo predictor 2", gdal_predictor, True),
        ("gdal COG", f"gdal_translate -q -of COG -co NUM_THREADS=ALL_CPUS {image} {out}", True),
        ("vips pyramid deflate",
         f"vips tiffsave {image} {out} --tile --pyramid --compression deflate", True),
        ("decode only", f"{read_image} {image}", False),
        ("korvane-run, null library",
         f"LD_LIBRARY_PATH={null_library} {korvane_run} -q --converter {bin_dir}/korvane"
         f" {image} {out}", False),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--cores", type=int, required=True)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("images", nargs="+")
    args = parser.parse_args()
    environment = dict(os.environ)
    work = tempfile.mkdtemp(prefix="map-bench-", dir=os.path.dirname(args.images[0]))
    for image in args.images:
        out = os.path.join(work, "map.tif")
        entries = contenders(args.bin, image, out)
        results = {name: [] for name, _, _ in entries}
        sizes = {}
        for _ in range(args.repeats):
            for name, command, _ in entries:  # interleaved
                if os.path.exists(out):
                    os.remove(out)
                results[name].append(run(command, args.cores, environment))
                sizes[name] = os.path.getsize(out) if os.path.exists(out) else 0
        print(f"\n{os.path.basename(image)} on {args.cores} cores, medians of {args.repeats}:")
        print(f"{'contender':30} {'wall s':>8} {'cpu s':>8} {'peak MiB':>9} {'PSS MiB':>8}"
              f" {'size MB':>9}"
              f" {'wall/best':>10} {'size/gdal p2':>12}")
        medians = {name: [statistics.median(r[k] for r in runs) for k in range(4)]
                   for name, runs in results.items()}
        peers = [name for name, _, makes in entries if makes and name != "korvane-run"]
        best = min(medians[name][0] for name in peers)
        reference = sizes.get("gdal tiled+addo predictor 2", 0)
        for name, _, makes in entries:
            wall, cpu, peak, proportional = medians[name]
            size = sizes[name] / 1e6 if makes else 0
            ratio = f"{sizes[name] / reference:.4f}" if makes and reference else "-"
            print(f"{name:30} {wall:8.2f} {cpu:8.2f} {peak / 2**20:9.1f}"
                  f" {proportional / 2**20:8.1f} {size:9.2f}"
                  f" {wall / best:10.2f} {ratio:>12}")
        if os.path.exists(out):
            os.remove(out)
    os.rmdir(work)


if __name__ == "__main__":
    main()
