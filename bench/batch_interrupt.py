#!/usr/bin/python3
"""How soon Ctrl-C stops `python3 -m edgeseg.batch` on threads.

Usage (with a build's module on the path):
  PYTHONPATH=build/release/python /usr/bin/python3 bench/batch_interrupt.py
  TRIES=n   batches interrupted (default 20)
  FILES=n   files a batch (default 400)
  SIDE=n    each file is a SIDE x SIDE noise text image (default 256)

Each try starts the batch into an empty folder, sends SIGINT once a tenth
of the files have their previews, and times the batch from the signal to
its exit; it checks the exit status (130) and the last line of standard
error. The figures are one machine's moment: re-run on a quiet machine
before quoting them.
"""
import glob
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import edgeseg


def main():
    tries = int(os.environ.get("TRIES", "20"))
    files = int(os.environ.get("FILES", "400"))
    side = int(os.environ.get("SIDE", "256"))
    with tempfile.TemporaryDirectory(prefix="edgeseg-batchstop-") as work:
        image = np.random.default_rng(4).integers(0, 4096, size=(side, side), dtype=np.uint16)
        paths = [os.path.join(work, f"f{i:04}.txt") for i in range(files)]
        edgeseg.write_text_image(paths[0], image)
        for path in paths[1:]:
            shutil.copyfile(paths[0], path)
        out = os.path.join(work, "out")
        stops = []
        done = []
        for _ in range(tries):
            shutil.rmtree(out, ignore_errors=True)
            child = subprocess.Popen([sys.executable, "-m", "edgeseg.batch", "-o", out, *paths],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            while child.poll() is None and len(glob.glob(os.path.join(out, "*_Grad.bmp"))) < files // 10:
                time.sleep(0.001)
            child.send_signal(signal.SIGINT)
            sent = time.perf_counter()
            stdout, stderr = child.communicate()
            stops.append(time.perf_counter() - sent)
            if child.returncode != 130 or not stderr.endswith("edgeseg.batch: interrupted\n"):
                print(f"  unexpected end: status {child.returncode}, {stderr[-200:]!r}")
            done.append(len(stdout.splitlines()) - 1)
        ms = sorted(1000 * x for x in stops)
        print(f"{files} files of {side} x {side}, {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}: "
              f"{tries} batches interrupted")
        print(f"  stop ms: median {statistics.median(ms):.1f}, max {ms[-1]:.1f}; files done when stopped: "
              f"median {statistics.median(done):.0f} of {files}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
