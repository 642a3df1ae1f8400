#!/usr/bin/python3
# Two builds of the command against each other and against the parallel
# floor, on one input: ROUNDS rounds of BEFORE, the floor, AFTER, the floor
# (A B A B ...), every run's outputs and the floor's files deleted right
# after it, outside its timing. Prints the medians of the wall times, of the
# CPU times (user + system), of each build's ratio to the floor after it and
# of AFTER / BEFORE within the rounds.
#
# usage: bench/pairs.py PERFTOOL ROUNDS INPUT BEFORE AFTER FLOOR_THREADS [CPUS] [EDGESEG_THREADS]
#   CPUS: a taskset list (0,1 for the 2-CPU stand-in) or - for none.
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

perftool, rounds, path, before, after, floor_threads = sys.argv[1:7]
cpus = sys.argv[7] if len(sys.argv) > 7 and sys.argv[7] != "-" else None
env = dict(os.environ)
if len(sys.argv) > 8:
    env["EDGESEG_THREADS"] = sys.argv[8]
pin = ["taskset", "-c", cpus] if cpus else []
work = tempfile.mkdtemp(prefix="edgeseg-pairs.")
out = os.path.join(work, "out")
floor_dir = os.path.join(work, "floor")


def timed(argv, clean):
    os.makedirs(clean, exist_ok=True)
    start = time.perf_counter()
    child = subprocess.Popen(pin + argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    shutil.rmtree(clean)
    return wall, usage.ru_utime + usage.ru_stime


try:
    os.makedirs(out)
    subprocess.run([before, path, out + "/x"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    sizes = ",".join(str(os.path.getsize(os.path.join(out, n))) for n in ("x", "x_In.bmp", "x_Reg.bmp", "x_Grad.bmp"))
    shutil.rmtree(out)
    floor = [perftool, "floor", path, sizes, floor_dir, "--threads", floor_threads, "--keep"]
    runs = {"before": [], "after": [], "floor": [], "before/floor": [], "after/floor": [], "after/before": []}
    for k in range(int(rounds) + 1):  # the first round is a warm-up
        a = timed([before, path, out + "/x"], out)
        fa = timed(floor, floor_dir)
        b = timed([after, path, out + "/x"], out)
        fb = timed(floor, floor_dir)
        if k == 0:
            continue
        runs["before"].append(a)
        runs["after"].append(b)
        runs["floor"] += [fa[0], fb[0]]
        runs["before/floor"].append(a[0] / fa[0])
        runs["after/floor"].append(b[0] / fb[0])
        runs["after/before"].append(b[0] / a[0])
finally:
    shutil.rmtree(work, ignore_errors=True)

m = statistics.median
print("%s cpus=%s threads=%s floor T=%s: floor %.4f s | before %.4f s (CPU %.3f s), /floor %.2f | "
      "after %.4f s (CPU %.3f s), /floor %.2f | after/before %.3f" % (
          os.path.basename(path), cpus or "all", env.get("EDGESEG_THREADS", "all"), floor_threads, m(runs["floor"]),
          m(w for w, _ in runs["before"]), m(c for _, c in runs["before"]), m(runs["before/floor"]),
          m(w for w, _ in runs["after"]), m(c for _, c in runs["after"]), m(runs["after/floor"]),
          m(runs["after/before"])))
