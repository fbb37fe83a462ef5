#!/usr/bin/python3
"""Runs check.py over a folder of real-world files (DATA/<suite>/<file>) with a build's
korvane-run, and fails on every failing file but those held_wrong.txt names: files whose verdict
we hold wrong, each with its reason. A held file that now passes fails the run too, so that the
list stays true. A missing folder is a skip (exit 77), said so.

    /usr/bin/python3 run_check.py KORVANE_RUN DATA
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77


def held_wrong():
    held = {}
    with open(os.path.join(HERE, "held_wrong.txt")) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                name, _, reason = line.partition(" ")
                held[name] = reason.strip()
    return held


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: run_check.py KORVANE_RUN DATA")
    korvane_run, data = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if not os.path.isdir(data):
        print("skipped: %s is not here" % data)
        return SKIP
    with tempfile.TemporaryDirectory(prefix="realworld-run-") as tmp:
        listing = os.path.join(tmp, "failed.txt")
        env = dict(os.environ, REALWORLD_DATA=data)
        run = subprocess.run([sys.executable, os.path.join(HERE, "check.py"), "--run", korvane_run,
                              "--list", listing, "--table"], env=env, stdin=subprocess.DEVNULL)
        if run.returncode not in (0, 1) or not os.path.exists(listing):
            print("check.py ended with status %d" % run.returncode)
            return 1
        with open(listing) as f:
            failed = {line.split(" ", 1)[0]: line.rstrip("\n") for line in f if line.strip()}
    held = held_wrong()
    present = {n for n in held if os.path.exists(os.path.join(data, n))}
    unexpected = [failed[n] for n in sorted(failed) if n not in held]
    now_pass = sorted(n for n in present if n not in failed)
    for n in sorted(set(failed) & set(held)):
        print("held wrong: %s (%s)" % (n, held[n]))
    for line in unexpected:
        print("unexpected: %s" % line)
    for n in now_pass:
        print("now passes, take it off held_wrong.txt: %s" % n)
    return 1 if unexpected or now_pass else 0


if __name__ == "__main__":
    sys.exit(main())
