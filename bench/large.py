"""Times edgeseg.dask.segment on a LocalCluster against segment() in memory.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/large.py realistic SIDE CHUNK WORKDIR [--compare]
    PYTHONPATH=build/release/python /usr/bin/python3 bench/large.py squares SIDE CHUNK WORKDIR [--compare]

realistic: smooth blobs (noise smoothed at 1/8 scale, enlarged) with pixel
noise; squares: a grid of separated filled 20 x 20 squares on a flat
background, whose region count is known by construction. The image is
written as Zarr (CHUNK x CHUNK chunks) in WORKDIR, then segmented from it on
distributed.LocalCluster(n_workers=15 or --workers N, threads_per_worker=1); each worker's
peak resident memory is its VmHWM, reset (clear_refs) once the cluster is up. The labels are stored to Zarr.
With --compare, segment() with 15 threads on the whole image in memory once the cluster is closed, and the
labels (read back from Zarr a band of chunks at a time), threshold, region count and table compared. With
--runs N, N chunked runs alternating with N runs of segment(threads=15) (the image in memory) and the medians.
With --keep-heap the workers start with glibc's MALLOC_MMAP_THRESHOLD_ and MALLOC_TRIM_THRESHOLD_ at 1 GB
and 4 GB: a chunk's large buffers are then reused from the heap, not mapped afresh (and zeroed by the
kernel) for every task.
"""

import resource
import sys
import time

import dask
import dask.array as da
import numpy as np
import scipy.ndimage
import zarr

import edgeseg
import edgeseg.dask


def realistic(side, seed=0):
    small = scipy.ndimage.gaussian_filter(np.random.default_rng(seed).normal(size=(side // 8, side // 8)), 2.0)
    big = scipy.ndimage.zoom(small.astype(np.float32), 8, order=1)
    # Cells with sharp borders over a smooth shading and pixel noise.
    shading = (big - big.min()) / (big.max() - big.min()) * 400 + 300
    image = (shading + 2000 * (big > 0.6 * big.std())).astype(np.uint16)
    image += np.random.default_rng(seed + 1).integers(0, 60, size=big.shape, dtype=np.uint16)
    return image


def squares_block(block_info=None):
    """One chunk of the squares image: 20 x 20 squares at 3000 on 200 (plus noise below 60),
    one every 40 pixels from (10, 10)."""
    (r0, r1), (c0, c1) = block_info[None]["array-location"]
    rows = (np.arange(r0, r1) % 40 >= 10) & (np.arange(r0, r1) % 40 < 30)
    columns = (np.arange(c0, c1) % 40 >= 10) & (np.arange(c0, c1) % 40 < 30)
    image = np.where(rows[:, None] & columns[None, :], 3000, 200).astype(np.uint16)
    # Faint noise, seeded by the chunk's place: the histogram's valley then
    # lies between the noise and the squares' steps.
    rng = np.random.default_rng([r0, c0])
    return image + rng.integers(0, 60, size=image.shape, dtype=np.uint16)


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def peak_kb():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


def labels_by_construction(work, kind, side, chunk):
    """The stored labels against those made by construction: the square of
    cell (a, b) covers rows 40a+10..40a+29, eroded by one pixel to
    40a+11..40a+28, and is numbered a * (squares per row) + b + 1 (raster
    order of its first pixel)."""
    stored = zarr.open(f"{work}/{kind}-{side}-labels.zarr", mode="r")
    per_row = sum(1 for k in range(0, side, 40) if k + 30 <= side)
    columns = np.arange(side)
    inside_columns = (columns % 40 >= 11) & (columns % 40 <= 28) & (columns // 40 < per_row)
    for top in range(0, side, chunk):
        rows = np.arange(top, min(top + chunk, side))
        inside_rows = (rows % 40 >= 11) & (rows % 40 <= 28) & (rows // 40 < per_row)
        expected = np.where(inside_rows[:, None] & inside_columns[None, :],
                            (rows // 40)[:, None] * per_row + (columns // 40)[None, :] + 1, 0).astype(np.uint32)
        if not np.array_equal(stored[top:top + chunk], expected):
            return False
    return True


def main():
    kind, side, chunk, work = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    compare = "--compare" in sys.argv
    workers = int(sys.argv[sys.argv.index("--workers") + 1]) if "--workers" in sys.argv else 15
    path = f"{work}/{kind}-{side}.zarr"
    started = time.monotonic()
    if kind == "realistic":
        image = realistic(side)
        zarr.save_array(path, image, chunks=(chunk, chunk))
    else:
        image = None
        lazy = da.map_blocks(squares_block, chunks=((chunk,) * (side // chunk) + ((side % chunk,) if side % chunk else ()),) * 2,
                             dtype=np.uint16)
        lazy.to_zarr(path, overwrite=True)
        # Every 40 x 40 cell whose square lies wholly inside the image, eroded by one pixel (18 x 18 > 10).
        per_side = sum(1 for k in range(0, side, 40) if k + 30 <= side)
        print(f"squares expected {per_side ** 2} (by construction)")
    print(f"generated and written in {time.monotonic() - started:.1f} s")

    import distributed
    if "--keep-heap" in sys.argv:
        dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_MMAP_THRESHOLD_": 1 << 30,
                         "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": 4 << 30})
    runs = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 1
    stored = f"{work}/{kind}-{side}-labels.zarr"
    chunked, whole_times = [], []
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, memory_limit="3GB",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        client.run(reset_peak)
        array = da.from_zarr(path)
        for run in range(runs):
            started = time.monotonic()
            seg = edgeseg.dask.segment(array)
            out = zarr.open(stored, mode="w", shape=array.shape, chunks=(chunk, chunk), dtype=np.uint32)
            _, table, count, threshold = dask.compute(da.store(seg.labels, out, lock=False, compute=False),
                                                      seg.regions, seg.region_count, seg.threshold)
            chunked.append(time.monotonic() - started)
            if run == 0:
                peaks = client.run(peak_kb)
                peaks = sorted(v / 1024 for v in peaks.values())
            if runs > 1:
                if image is None:
                    image = zarr.open(path, mode="r")[:]
                started = time.monotonic()
                edgeseg.segment(image, threads=15)
                whole_times.append(time.monotonic() - started)
        print(f"dask: {chunked[0]:.1f} s, {count} regions, threshold {threshold}; worker peak RSS MB (first run): "
              f"min {peaks[0]:.0f} median {peaks[len(peaks) // 2]:.0f} max {peaks[-1]:.0f} sum {sum(peaks):.0f}")
        if runs > 1:
            print(f"{runs} alternating runs: chunked {', '.join(f'{t:.2f}' for t in chunked)} s (median "
                  f"{np.median(chunked):.2f}); segment(threads=15) {', '.join(f'{t:.2f}' for t in whole_times)} s "
                  f"(median {np.median(whole_times):.2f})")
    if kind == "squares":
        print(f"labels equal the construction: {labels_by_construction(work, kind, side, chunk)}")
    if compare:
        if image is None:
            image = zarr.open(path, mode="r")[:]
        started = time.monotonic()
        whole = edgeseg.segment(image, threads=15)
        took = time.monotonic() - started
        print(f"segment(threads=15): {took:.1f} s, {whole.region_count} regions, threshold {whole.threshold}")
        labels = zarr.open(stored, mode="r")
        same_labels = all(np.array_equal(labels[top:top + chunk], whole.labels[top:top + chunk])
                          for top in range(0, side, chunk))
        same = (same_labels and threshold == whole.threshold and count == whole.region_count
                and list(table) == list(whole.regions)
                and all(np.array_equal(table[k], whole.regions[k]) for k in whole.regions))
        print(f"identical: {same}")
    print(f"client peak RSS MB: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f}")


if __name__ == "__main__":
    main()
