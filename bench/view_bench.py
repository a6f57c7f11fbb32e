#!/usr/bin/python3
"""A view and a save of a large client-format file (no integrity hash) through the desktop
program, timed from outside as the user meets them:
  - view: from the start of `ombreluneui FILE` to the default application being asked to show
    the copy (a stand-in xdg-open records it);
  - save: from an editor's save of the copy (a few bytes changed in place) to the encrypted
    file being replaced by its new version;
  - second save: the same once more;
  - view again: a second start for the same file, handed to the running instance, to the
    application being asked again;
  - and for each save, how much the viewing instance read (its rchar in /proc/PID/io) from the
    save until it has gone quiet after the write-back, as a multiple of the file's size.
The key is made and the file encrypted with the command-line program (/E FILE /N KEY /X).

Runs inside a private session with a Secret Service and a display (bench/viewing.sh starts it
so). Usage: view_bench.py DATA_DIR UI CLI [BASELINE_UI BASELINE_CLI]; OB_BENCH_VIEW_MIB is the
file's size in MiB (default 4096), OB_BENCH_RUNS the number of runs (default 1).
"""
import hashlib
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STAND_IN = os.path.join(HERE, "..", "tests", "e2e", "bin")
KEY = "ViewBench"
PASSWORD = "Bench-Passw0rd!"


def wait_for(predicate, timeout=3600.0, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return time.monotonic()
        time.sleep(step)
    raise RuntimeError("timed out")


def opened(log):
    try:
        with open(log) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def copy_of(path):
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.environ["HOME"], ".cache")
    digest = hashlib.sha256(os.path.realpath(path).encode()).hexdigest()
    return os.path.join(cache, "obpyx", digest, os.path.basename(path))


def bytes_read(pid):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise RuntimeError("no rchar for process %d" % pid)


def read_until_quiet(pid, since, quiet=2.0):
    """What pid read since the count since, once it read nothing more for quiet seconds."""
    last, still = bytes_read(pid), time.monotonic()
    while time.monotonic() - still < quiet:
        time.sleep(0.2)
        now = bytes_read(pid)
        if now != last:
            last, still = now, time.monotonic()
    return last - since


def one_run(data, ui, cli, mib, env):
    folder = os.path.join(data, "view")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    path = os.path.join(folder, "large.bin")
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block)
    subprocess.run([cli, "/E", path, "/N", KEY, "/X"], env=env, check=True, stdout=subprocess.DEVNULL)
    log = os.path.join(folder, "opened.log")
    env = dict(env, OB_XDG_OPEN_LOG=log, PATH=STAND_IN + os.pathsep + env["PATH"])
    copy = copy_of(path)
    times = {}

    start = time.monotonic()
    viewer = subprocess.Popen([ui, path], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        times["view"] = wait_for(lambda: copy in opened(log)) - start
        read_until_quiet(viewer.pid, 0)
        for name, offset in (("save", mib << 19), ("second save", (mib << 19) + 4096)):
            before = os.stat(path).st_ino
            counted = bytes_read(viewer.pid)
            start = time.monotonic()
            with open(copy, "r+b") as f:
                f.seek(offset)
                f.write(name.encode())
            times[name] = wait_for(lambda: os.path.exists(path) and os.stat(path).st_ino != before) - start
            times[name + " read"] = read_until_quiet(viewer.pid, counted) / float(mib << 20)
        start = time.monotonic()
        handed = subprocess.run([ui, path], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if handed.returncode != 0:
            raise RuntimeError("the second start failed")
        times["view again"] = wait_for(lambda: opened(log).count(copy) == 2) - start
    finally:
        viewer.send_signal(signal.SIGTERM)
        viewer.wait(timeout=3600)
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(os.path.dirname(copy), ignore_errors=True)
    return times


def main():
    data, programs = sys.argv[1], sys.argv[2:]
    mib = int(os.environ.get("OB_BENCH_VIEW_MIB", "4096"))
    runs = int(os.environ.get("OB_BENCH_RUNS", "1"))
    env = dict(os.environ, LANGUAGE="en_US.UTF-8")
    variants = [("this version", programs[0], programs[1])]
    if len(programs) >= 4:
        variants.append(("before", programs[2], programs[3]))
    subprocess.run([programs[1], "/A", KEY, PASSWORD], env=env, check=True, stdout=subprocess.DEVNULL)
    results = {label: [] for label, _, _ in variants}
    for _ in range(runs):
        for label, ui, cli in variants:
            results[label].append(one_run(data, ui, cli, mib, env))
    for label, _, _ in variants:
        steps = results[label][0].keys()
        figures = ", ".join(("%s %.2f times the file" if step.endswith(" read") else "%s %.1f s")
                            % (step, statistics.median(r[step] for r in results[label])) for step in steps)
        print("%-14s %d MiB client format: %s" % (label, mib, figures))


if __name__ == "__main__":
    main()
