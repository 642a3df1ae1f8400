#!/usr/bin/python3
"""Ctrl-C latency of edgeseg.run() and segment() on a large image, and whether
an interrupted run() says truly whether it replaced the files.

Usage (with a build's module on the path):
  PYTHONPATH=build/release/python /usr/bin/python3 bench/interrupt_latency.py
  TRIES=n   interrupts per call (default 40)
  SIDE=n    the image is SIDE x SIDE (default 12000: 144 Mpx)
  KIND=blobs|noise   the image (default blobs: smooth areas and edges)
  FORMAT=tiff|text|pgm   the input file (default tiff)
  WHAT=run,segment   the calls measured (default run)

Each try starts the call on the main thread and, from a timer thread of the
same process, sends SIGINT to the process at a time drawn uniformly over the
uninterrupted call's duration (the fastest of four calls: the first ones touch fresh memory). The latency
is from the kill() to the KeyboardInterrupt reaching the caller. Before each
run() its output files are removed, so a file there afterwards means the set
was committed: the exception's `committed` must say the same. Tries whose
call ended before the signal count as finished and give no latency.

The figures are medians and maxima of one machine's moment: re-run on a quiet
machine before quoting them.
"""
import os
import pathlib
import signal
import statistics
import sys
import tempfile
import threading
import time

import numpy as np
import tifffile

import edgeseg


def make_image(side, kind):
    rng = np.random.default_rng(7)
    if kind == "noise":
        return rng.integers(0, 4096, size=(side, side), dtype=np.uint16)
    # Smooth blobs: a coarse random field scaled up, plus a little noise.
    coarse = rng.integers(0, 4096, size=(side // 64 + 2, side // 64 + 2)).astype(np.float32)
    rows = np.repeat(coarse, 64, axis=0)[:side]
    field = np.repeat(rows, 64, axis=1)[:, :side]
    field += rng.normal(0, 20, size=(side, side)).astype(np.float32)
    return np.clip(field, 0, 4095).astype(np.uint16)


def interrupt_at(delay, sent):
    def fire():
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(delay, fire)
    timer.start()
    return timer


def measure(name, call, outputs, tries):
    times = []
    for _ in range(4):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    whole = min(times)
    rng = np.random.default_rng(11)
    latencies = []
    finished = 0
    committed = {True: 0, False: 0}
    wrong = 0
    for _ in range(tries):
        for path in outputs:
            with_suppressed(os.remove, path)
        delay = float(rng.uniform(0, whole))
        sent = []
        timer = interrupt_at(delay, sent)
        try:
            call()
            ended = time.perf_counter()
            finished += 1
            try:
                timer.join()
                time.sleep(0.05)  # a signal sent as the call returned arrives here
            except KeyboardInterrupt:
                pass
        except KeyboardInterrupt as interrupt:
            ended = time.perf_counter()
            timer.join()
            latencies.append(ended - sent[0])
            if outputs:
                on_disk = all(os.path.exists(path) for path in outputs)
                said = getattr(interrupt, "committed", None)
                committed[on_disk] += 1
                if said is not on_disk:
                    wrong += 1
                    where = interrupt.__traceback__
                    while where.tb_next is not None:
                        where = where.tb_next
                    print(f"  'committed' is {said} with the files {'' if on_disk else 'not '}in place, "
                          f"raised at {where.tb_frame.f_code.co_name}:{where.tb_lineno}")
        except BaseException:
            timer.cancel()
            raise
    print(f"{name}: uninterrupted {whole:.3f} s; {tries} tries, {len(latencies)} interrupted, {finished} finished")
    if latencies:
        ms = sorted(1000 * x for x in latencies)
        print(f"  latency ms: median {statistics.median(ms):.1f}, max {ms[-1]:.1f}, "
              f"above 200: {sum(x > 200 for x in ms)}; all: {' '.join(f'{x:.0f}' for x in ms)}")
    if outputs:
        print(f"  interrupted after the commit: {committed[True]}, before: {committed[False]}; "
              f"'committed' wrong or missing: {wrong}")
    return latencies


def with_suppressed(function, *args):
    try:
        function(*args)
    except FileNotFoundError:
        pass


def main():
    tries = int(os.environ.get("TRIES", "40"))
    side = int(os.environ.get("SIDE", "12000"))
    kind = os.environ.get("KIND", "blobs")
    what = os.environ.get("WHAT", "run").split(",")
    form = os.environ.get("FORMAT", "tiff")
    image = make_image(side, kind)
    with tempfile.TemporaryDirectory(prefix="edgeseg-interrupt-") as work:
        work = pathlib.Path(work)
        if form == "text":
            source = work / "in.txt"
            edgeseg.write_text_image(source, image)
        elif form == "pgm":
            source = work / "in.pgm"
            source.write_bytes(b"P5\n%d %d\n4095\n" % (side, side) + image.astype(">u2").tobytes())
        else:
            source = work / "in.tif"
            tifffile.imwrite(source, image)
        out = work / "o"
        outputs = [str(out) + suffix for suffix in ("", "_In.bmp", "_Reg.bmp", "_Grad.bmp")]
        print(f"{side} x {side} {kind} image as {form}, {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}")
        if "run" in what:
            measure("run", lambda: edgeseg.run(source, out), outputs, tries)
            leftovers = [name for name in os.listdir(work) if name.startswith(".")]
            if leftovers:
                print(f"  temporary files left: {leftovers}")
        if "segment" in what:
            measure("segment", lambda: edgeseg.segment(image), [], tries)
    return 0


if __name__ == "__main__":
    sys.exit(main())
