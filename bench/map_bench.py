#!/usr/bin/python3
"""Times whole conversions: korvane-run over a grid of codecs and levels
against GDAL (its COG driver with its default, deflate with the predictor at
levels 1 and 6, and zstd; GTiff deflate with and without the predictor, then
gdaladdo) and libvips making the same kind of map from the same image, all
pinned to the same cores, runs interleaved, medians of the repeats. Reports
wall time, CPU time, the peak of the memory of all processes of a run
together (sampled, twice: resident sets summed, which counts a shared
library's pages once per process using it, and proportional sets summed,
which shares them out), the output's size against GDAL's COG with deflate,
predictor and level 6; then the verdict (for each peer, the fastest Korvane
map no larger), the bound (decoding, or the codec's CPU over the cores,
whichever is longer, plus writing the map's bytes once) and the share of
CPU outside the codec at level 1. Run by scripts/map-bench.sh.

  map_bench.py --bin BUILD --cores N [--cpu-list LIST] --repeats R [--lossy] IMAGE...

With --lossy, JPEG and WebP at quality 75 against GDAL's COG driver and
libvips instead, with the PSNR of each map's main level against the image;
with --data, data rasters (an image named *dem* has nodata -9999) against
GDAL's COG driver at the same codecs with its predictor.
"""

import argparse
import math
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


def run(command, cpus, environment):
    """Wall seconds, CPU seconds, peak resident and proportional bytes of the
    whole tree, run on the `cpus` (a taskset list)."""
    pinned = ["taskset", "-c", cpus, "sh", "-c", command]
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


# (codec, level, tile size); GDAL's COG driver makes tiles of 512.
KORVANE_GRID = [("deflate", level, 256) for level in (1, 3, 5, 6, 7, 9)] + [
    ("zstd", level, 256) for level in (1, 3, 9)] + [
    ("deflate", 6, 512), ("deflate", 7, 512), ("zstd", 9, 512), ("zstd", 12, 512)]


def contenders(bin_dir, image, out):
    """(name, command, kind): kind is "korvane" or "peer" for those that make
    a map, "reference" for the rest."""
    korvane_run = os.path.join(bin_dir, "korvane-run")
    read_image = os.path.join(bin_dir, "bench", "read_image")
    # korvane-run passes only absolute library folders on to the converter
    null_library = os.path.abspath(os.path.join(bin_dir, "bench", "null-library"))
    threads = "-co NUM_THREADS=ALL_CPUS"
    addo = "gdaladdo -q -r average --config GDAL_NUM_THREADS ALL_CPUS"
    entries = [("korvane default", f"{korvane_run} -q {image} {out}", "korvane")]
    entries += [(f"korvane {codec} {level}" + (f" b{tiles}" if tiles != 256 else ""),
                 f"{korvane_run} -q --compress {codec} --level {level} --blocksize {tiles}"
                 f" {image} {out}", "korvane")
                for codec, level, tiles in KORVANE_GRID]
    entries += [
        ("gdal COG default", f"gdal_translate -q -of COG {threads} {image} {out}", "peer"),
        ("gdal COG deflate p2 l1", f"gdal_translate -q -of COG -co COMPRESS=DEFLATE"
         f" -co PREDICTOR=YES -co LEVEL=1 {threads} {image} {out}", "peer"),
        ("gdal COG deflate p2 l6", f"gdal_translate -q -of COG -co COMPRESS=DEFLATE"
         f" -co PREDICTOR=YES -co LEVEL=6 {threads} {image} {out}", "peer"),
        ("gdal COG zstd p2", f"gdal_translate -q -of COG -co COMPRESS=ZSTD -co PREDICTOR=YES"
         f" {threads} {image} {out}", "peer"),
        ("gdal GTiff deflate+addo", f"gdal_translate -q -co TILED=YES -co COMPRESS=DEFLATE"
         f" {threads} {image} {out} && {addo} {out}", "peer"),
        ("gdal GTiff deflate p2+addo", f"gdal_translate -q -co TILED=YES -co COMPRESS=DEFLATE"
         f" -co PREDICTOR=2 {threads} {image} {out} && {addo} --config PREDICTOR_OVERVIEW 2"
         f" {out}", "peer"),
        ("vips pyramid deflate",
         f"vips tiffsave {image} {out} --tile --pyramid --compression deflate", "peer"),
        ("decode only", f"{read_image} {image}", "reference"),
        ("korvane, null library",
         f"LD_LIBRARY_PATH={null_library} {korvane_run} -q --converter {bin_dir}/korvane"
         f" {image} {out}", "reference"),
    ]
    return entries


def codec_seconds(bin_dir, image, codec, level):
    """CPU seconds of the codec alone over every tile of the map, one thread."""
    output = subprocess.run([os.path.join(bin_dir, "bench", "codec_cpu"), image, codec,
                             str(level)], check=True, capture_output=True, text=True).stdout
    return float(output.split()[0])


def copy_seconds(path, repeats):
    """Writing the map's bytes once more (the part after the last tile, when
    the tiles are laid out in the file): the fastest of a few copies."""
    best = None
    for _ in range(repeats):
        target = path + ".copy"
        start = time.monotonic()
        subprocess.run(["cp", "--reflink=never", path, target], check=True)
        best = min(best or 1e9, time.monotonic() - start)
        os.remove(target)
    return best


def default_level(bin_dir):
    """The default deflate level, as korvane-run's help states it."""
    text = subprocess.run([os.path.join(bin_dir, "korvane-run"), "--help"], check=True,
                          capture_output=True, text=True).stdout
    marker = "with deflate (default "
    return int(text[text.index(marker) + len(marker):].split(")")[0])


def table(image, cores, repeats, entries, medians, sizes, width, extra=None):
    """Each contender's medians and map size, and `extra` = (heading, a
    function of the name giving the text) as a last column where given."""
    print(f"\n{os.path.basename(image)} on {cores} cores, medians of {repeats}:")
    heading = f" {extra[0]:>10}" if extra else ""
    print(f"{'contender':{width}} {'wall s':>7} {'cpu s':>7} {'peak MiB':>9} {'PSS MiB':>8}"
          f" {'size MB':>8}{heading}")
    for name, _, kind in entries:
        wall, cpu, peak, proportional = medians[name]
        size = f"{sizes[name] / 1e6:8.2f}" if kind != "reference" else f"{'-':>8}"
        last = f" {extra[1](name):>10}" if extra else ""
        print(f"{name:{width}} {wall:7.2f} {cpu:7.2f} {peak / 2**20:9.1f}"
              f" {proportional / 2**20:8.1f} {size}{last}")


def against(pairs, medians, sizes, extra=None):
    """Each of our configurations against a peer's: time and size ratios,
    and `extra(ours, peer)` after them where given."""
    for ours, peer in pairs:
        more = f", {extra(ours, peer)}" if extra else ""
        print(f"  {ours} against {peer}: {medians[ours][0] / medians[peer][0]:.2f} x the time,"
              f" {sizes[ours] / sizes[peer]:.4f} x the size{more}")


def report(image, cores, repeats, entries, medians, sizes, bin_dir, copy):
    reference = sizes.get("gdal COG deflate p2 l6", 0)
    kinds = {name: kind for name, _, kind in entries}

    def ratio(name):
        return f"{sizes[name] / reference:.4f}" if kinds[name] != "reference" and reference else "-"

    table(image, cores, repeats, entries, medians, sizes, 28, ("size/p2 l6", ratio))

    print("verdict: for each peer, the fastest Korvane map no larger, and its share of the time")
    ours = [name for name, _, kind in entries if kind == "korvane"]
    for name, _, kind in entries:
        if kind != "peer":
            continue
        fitting = [k for k in ours if sizes[k] <= sizes[name]]
        if not fitting:
            print(f"  {name:28} none no larger")
            continue
        best = min(fitting, key=lambda k: medians[k][0])
        print(f"  {name:28} {best:20} {medians[best][0] / medians[name][0]:.2f} x the time,"
              f" {sizes[best] / sizes[name]:.4f} x the size")
    default = medians["korvane default"]
    for peer in ("gdal COG default", "gdal GTiff deflate+addo", "gdal COG deflate p2 l6"):
        print(f"  default against {peer:26} {default[0] / medians[peer][0]:.2f} x the time,"
              f" {sizes['korvane default'] / sizes[peer]:.4f} x the size")
    level = default_level(bin_dir)
    codec = codec_seconds(bin_dir, image, "deflate", level)
    decode = medians["decode only"][0]
    bound = max(decode, codec / cores) + copy
    print(f"bound: max(decode {decode:.2f} s, codec {codec:.2f} s / {cores}) + layout {copy:.2f} s"
          f" = {bound:.2f} s; the default takes {default[0] / bound:.2f} x the bound,"
          f" {default[0] / decode:.2f} x decoding alone")
    fast = medians["korvane deflate 1"]
    fast_codec = codec_seconds(bin_dir, image, "deflate", 1)
    print(f"level 1: {fast[1]:.2f} s CPU, of it the codec {fast_codec:.2f} s:"
          f" {100 * (1 - fast_codec / fast[1]):.1f} % outside the codec")


def lossy_contenders(bin_dir, image, out):
    """JPEG and WebP at quality 75: Korvane, GDAL's COG driver and libvips."""
    korvane_run = os.path.join(bin_dir, "korvane-run")
    threads = "-co NUM_THREADS=ALL_CPUS"
    return [
        ("korvane jpeg 75", f"{korvane_run} -q --compress jpeg {image} {out}", "korvane"),
        ("korvane webp 75", f"{korvane_run} -q --compress webp {image} {out}", "korvane"),
        ("gdal COG jpeg 75", f"gdal_translate -q -of COG -co COMPRESS=JPEG -co QUALITY=75"
         f" {threads} {image} {out}", "peer"),
        ("gdal COG webp 75", f"gdal_translate -q -of COG -co COMPRESS=WEBP -co QUALITY=75"
         f" {threads} {image} {out}", "peer"),
        ("vips pyramid jpeg 75",
         f"vips tiffsave {image} {out} --tile --pyramid --compression jpeg --Q 75", "peer"),
    ]


def data_contenders(bin_dir, image, out):
    """Data rasters: Korvane's deflate and zstd against GDAL's COG driver
    with the same codecs and predictor (floating-point for floats), both
    given the image's nodata."""
    korvane_run = os.path.join(bin_dir, "korvane-run")
    threads = "-co NUM_THREADS=ALL_CPUS"
    nodata = "-9999" if "dem" in os.path.basename(image) else None
    ours = f" --nodata {nodata}" if nodata else ""
    theirs = f" -a_nodata {nodata}" if nodata else ""
    return [
        ("korvane deflate 6", f"{korvane_run} -q{ours} {image} {out}", "korvane"),
        ("korvane deflate 7", f"{korvane_run} -q{ours} --level 7 {image} {out}", "korvane"),
        ("korvane zstd 9", f"{korvane_run} -q{ours} --compress zstd {image} {out}", "korvane"),
        ("gdal COG deflate p l6", f"gdal_translate -q -of COG -co COMPRESS=DEFLATE -co LEVEL=6"
         f" -co PREDICTOR=YES {threads}{theirs} {image} {out}", "peer"),
        ("gdal COG zstd p", f"gdal_translate -q -of COG -co COMPRESS=ZSTD -co PREDICTOR=YES"
         f" {threads}{theirs} {image} {out}", "peer"),
    ]


def data_report(image, cores, repeats, entries, medians, sizes):
    table(image, cores, repeats, entries, medians, sizes, 24)
    against((("korvane deflate 7", "gdal COG deflate p l6"),
             ("korvane deflate 6", "gdal COG deflate p l6"),
             ("korvane zstd 9", "gdal COG zstd p")), medians, sizes)


def psnr(map_path, image):
    """The main level's peak signal to noise ratio against the image, in dB,
    over the colour bands both have (a mask or alpha aside)."""
    import numpy  # only here: the lossless benchmark needs neither
    from osgeo import gdal
    made, given = gdal.Open(map_path), gdal.Open(image)
    bands = min(3, made.RasterCount, given.RasterCount)
    squares, count = 0.0, 0
    for band in range(1, bands + 1):
        a = made.GetRasterBand(band).ReadAsArray().astype(numpy.float64)
        b = given.GetRasterBand(band).ReadAsArray().astype(numpy.float64)
        squares += float(((a - b) ** 2).sum())
        count += a.size
    return float("inf") if squares == 0 else 10 * math.log10(255 * 255 * count / squares)


def lossy_report(image, cores, repeats, entries, medians, sizes, quality):
    table(image, cores, repeats, entries, medians, sizes, 24,
          ("PSNR dB", lambda name: f"{quality[name]:.2f}"))
    against((("korvane jpeg 75", "gdal COG jpeg 75"), ("korvane webp 75", "gdal COG webp 75")),
            medians, sizes, lambda ours, peer: f"{quality[ours] - quality[peer]:+.2f} dB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--cores", type=int, required=True)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--cpu-list", help="the cores to pin to (default: the first CORES)")
    parser.add_argument("--lossy", action="store_true",
                        help="JPEG and WebP at quality 75, with the PSNR of each map")
    parser.add_argument("--data", action="store_true",
                        help="data rasters (a DEM, a multi-band image) against GDAL's COG driver")
    parser.add_argument("images", nargs="+")
    args = parser.parse_args()
    environment = dict(os.environ)
    cpus = args.cpu_list or f"0-{args.cores - 1}"
    work = tempfile.mkdtemp(prefix="map-bench-", dir=os.path.dirname(args.images[0]))
    for image in args.images:
        out = os.path.join(work, "map.tif")
        entries = (lossy_contenders if args.lossy else data_contenders if args.data
                   else contenders)(args.bin, image, out)
        results = {name: [] for name, _, _ in entries}
        sizes = {}
        quality = {}
        copy = 0
        for _ in range(args.repeats):
            for name, command, kind in entries:  # interleaved
                if os.path.exists(out):
                    os.remove(out)
                results[name].append(run(command, cpus, environment))
                sizes[name] = os.path.getsize(out) if kind != "reference" else 0
                if name == "korvane default":
                    copy = copy_seconds(out, 3)
                if args.lossy and name not in quality:
                    quality[name] = psnr(out, image)
        medians = {name: [statistics.median(r[k] for r in runs) for k in range(4)]
                   for name, runs in results.items()}
        if args.data:
            data_report(image, args.cores, args.repeats, entries, medians, sizes)
        elif args.lossy:
            lossy_report(image, args.cores, args.repeats, entries, medians, sizes, quality)
        else:
            report(image, args.cores, args.repeats, entries, medians, sizes, args.bin, copy)
        sys.stdout.flush()
        if os.path.exists(out):
            os.remove(out)
    os.rmdir(work)


if __name__ == "__main__":
    main()
