#!/usr/bin/env python3
"""Many maps at once: korvane-run --batch against loops of single
conversions (a shell loop, GNU parallel -j N for each N given) with
korvane-run and with gdal_translate -of COG -co NUM_THREADS=ALL_CPUS, pinned
to the same cores, interleaved, medians of --repeat runs.

Images: --count of them, sides log-uniform from --smallest to --largest,
PNG and JPEG alternately, made by bench/make_image (and cjpeg) once into
--images. Prints wall and CPU seconds and peak memory (the summed PSS of
every process of the run, sampled every 50 ms) per way, and the batch's
ratio to the best loop.

  bench/batch_bench.py BUILD_DIR [--cpu-list 0-7] [--count 200] [--jobs 1,2,4,8]
"""
import argparse
import concurrent.futures
import math
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from map_bench import process_tree, resident_bytes  # noqa: E402  (one reading of /proc)


def make_images(build, folder, count, smallest, largest, seed=7):
    """The images, made where missing on every core."""
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(seed)
    make = os.path.join(build, 'bench', 'make_image')
    wanted = []
    for k in range(count):
        side = lambda: int(math.exp(rng.uniform(math.log(smallest), math.log(largest))))
        width, height = side(), side()
        stem = os.path.join(folder, f'{k:04d}-{width}x{height}')
        wanted.append((k, width, height, stem + ('.png' if k % 2 == 0 else '.jpg')))

    def one(item):
        k, width, height, path = item
        if os.path.exists(path):
            return
        if path.endswith('.png'):
            subprocess.run([make, 'rgb', str(width), str(height), path + '.part.png', str(k + 1)],
                           check=True)
            os.rename(path + '.part.png', path)
            return
        ppm = path[:-4] + '.ppm'
        subprocess.run([make, 'rgb', str(width), str(height), ppm, str(k + 1)], check=True)
        with open(path + '.part', 'wb') as out:
            subprocess.run(['cjpeg', '-quality', '90', ppm], stdout=out, check=True)
        os.remove(ppm)
        os.rename(path + '.part', path)

    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        list(pool.map(one, sorted(wanted, key=lambda w: -w[1] * w[2])))
    return [w[3] for w in wanted]


def tree_pss(root):
    """The summed PSS in bytes of `root` and its descendants."""
    return resident_bytes(process_tree(root))[1]


def measure(command, cpus, env=None):
    """Wall and CPU seconds and peak summed PSS of `command` (a shell line)
    pinned to `cpus`."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    process = subprocess.Popen(['taskset', '-c', cpus, 'sh', '-c', command], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak = [0]
    def sample():
        while process.poll() is None:
            peak[0] = max(peak[0], tree_pss(process.pid))
            time.sleep(0.05)
    sampler = threading.Thread(target=sample)
    sampler.start()
    status = process.wait()
    sampler.join()
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if status != 0:
        print(f'  (exit status {status}: {command[:80]})', file=sys.stderr)
    return wall, cpu, peak[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('build')
    parser.add_argument('--cpu-list', default='0-7')
    parser.add_argument('--count', type=int, default=200)
    parser.add_argument('--smallest', type=int, default=500)
    parser.add_argument('--largest', type=int, default=8000)
    parser.add_argument('--images', default=None)
    parser.add_argument('--jobs', default='2,4,8', help='N for the parallel loops')
    parser.add_argument('--batch-jobs', default='', help='--jobs values for the batch besides '
                        'its default, to choose the default')
    parser.add_argument('--repeat', type=int, default=3)
    parser.add_argument('--no-gdal', action='store_true')
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    run = os.path.join(build, 'korvane-run')
    images = args.images or os.path.join(build, 'bench', 'batch-images')
    paths = make_images(build, images, args.count, args.smallest, args.largest)
    # Runs on other cores at the same time keep their own outputs.
    out = os.path.join(build, 'bench', 'batch-out-' + args.cpu_list)
    pixels = sum(int(p.rsplit('-', 1)[1].split('.')[0].split('x')[0]) *
                 int(p.rsplit('-', 1)[1].split('.')[0].split('x')[1]) for p in paths)
    print(f'{len(paths)} images, {pixels / 1e6:.0f} Mpixels, {sum(map(os.path.getsize, paths)) / 1e6:.0f} MB, '
          f'cores {args.cpu_list}')
    listing = os.path.join(build, 'bench', f'batch-list-{args.cpu_list}.txt')
    with open(listing, 'w') as f:
        for p in paths:
            f.write(f"'{p}' '{os.path.join(out, os.path.basename(p))}.tif'\n")
    names = ' '.join(f"'{p}'" for p in paths)
    loops = {}
    loops['korvane-run --batch'] = f"'{run}' -q --force --batch '{listing}'"
    for jobs in filter(None, args.batch_jobs.split(',')):
        loops[f'korvane-run --batch --jobs {jobs}'] = f"'{run}' -q --force --jobs {jobs} --batch '{listing}'"
    loops['shell loop korvane-run'] = (f"for p in {names}; do '{run}' -q \"$p\" '{out}'/\"$(basename \"$p\")\".tif; done")
    for jobs in args.jobs.split(','):
        loops[f'parallel -j {jobs} korvane-run'] = (
            f"parallel -j {jobs} \"'{run}' -q {{}} '{out}'/{{/}}.tif\" ::: {names}")
    if not args.no_gdal:
        gdal = 'gdal_translate -q -of COG -co NUM_THREADS=ALL_CPUS -co COMPRESS=DEFLATE -co PREDICTOR=2'
        loops['shell loop gdal_translate'] = (
            f"for p in {names}; do {gdal} \"$p\" '{out}'/\"$(basename \"$p\")\".tif; done")
        for jobs in args.jobs.split(','):
            loops[f'parallel -j {jobs} gdal_translate'] = (
                f"parallel -j {jobs} \"{gdal} {{}} '{out}'/{{/}}.tif\" ::: {names}")
    results = {name: [] for name in loops}
    for _ in range(args.repeat):
        for name, command in loops.items():
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            results[name].append(measure(command, args.cpu_list))
    print(f'{"way":36s} {"wall s":>8s} {"CPU s":>8s} {"peak MiB":>9s}')
    medians = {}
    for name, runs in results.items():
        wall = statistics.median(r[0] for r in runs)
        cpu = statistics.median(r[1] for r in runs)
        peak = max(r[2] for r in runs)
        medians[name] = wall
        print(f'{name:36s} {wall:8.2f} {cpu:8.2f} {peak / 2**20:9.0f}')
    best = min((w, n) for n, w in medians.items() if 'batch' not in n)
    batch = medians['korvane-run --batch']
    print(f'batch / best loop ({best[1]}): {batch / best[0]:.2f}')
    # A rerun with every map up to date.
    subprocess.run(['taskset', '-c', args.cpu_list, run, '-q', '--batch', listing],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(['taskset', '-c', args.cpu_list, run, '-q', '--batch', listing],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    start = time.monotonic()
    subprocess.run(['taskset', '-c', args.cpu_list, run, '-q', '--batch', listing],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print(f'rerun with every map up to date: {time.monotonic() - start:.3f} s for {len(paths)} maps')


if __name__ == '__main__':
    main()
