"""edgeseg.dask.segment: on every image that fits in memory and every
chunking, exactly segment()'s labels, threshold, region count, table and
warnings; a graph that grows with the number of chunks only; the same on a cluster of
worker processes, and with one of them killed mid-run."""

import threading
import warnings
import weakref

import dask
import dask.array as da
import numpy as np
import pytest
import zarr

import edgeseg
import edgeseg.dask
from conftest import SOURCE_DIR


def spiral(side=61, wall=3, corridor=3):
    """A thick bright wall winding inwards on a faintly textured ground: the
    corridor between its turns reaches the frame only at its mouth, through
    the chunks of the outer turns."""
    wall_mask = np.zeros((side, side), bool)
    step = wall + corridor
    top, left, bottom, right = 2, 2, side - 2 - wall, side - 2 - wall
    while bottom - top > step and right - left > step:
        wall_mask[top:top + wall, left:right + wall] = True
        wall_mask[top:bottom + wall, right:right + wall] = True
        wall_mask[bottom:bottom + wall, left:right + wall] = True
        wall_mask[top + step:bottom + wall, left:left + wall] = True
        wall_mask[top + step:top + step + wall, left:left + step + wall] = True
        top, left, bottom, right = top + step, left + step, bottom - step, right - step
    return textured(wall_mask)


def rings(side=64):
    """Two thick concentric rings and a disc: enclosed areas and regions
    larger than any chunk."""
    rows, columns = np.indices((side, side))
    distance = np.hypot(rows - side / 2, columns - side / 3)
    image = np.full((side, side), 300, np.uint16)
    image[(distance > 24) & (distance < 28)] = 3000
    image[(distance > 12) & (distance < 15)] = 2500
    image[distance < 5] = 3500
    return image


def textured(bright):
    """2000 on the bright pixels, 0 elsewhere, plus faint noise: the
    histogram's valley then lies between the noise and the steps."""
    return (np.random.default_rng(0).integers(0, 60, size=bright.shape) + 2000 * bright).astype(np.uint16)


def checkerboard(rows=26, columns=29, square=5):
    r, c = np.indices((rows, columns))
    return textured((r // square + c // square) % 2 == 1)


def noise(rows, columns, seed):
    return np.random.default_rng(seed).integers(0, 4096, size=(rows, columns), dtype=np.uint16)


def blobs(rows=48, columns=52, seed=3):
    """Smooth noise with a low background: many regions of many sizes."""
    from scipy import ndimage
    field = ndimage.gaussian_filter(np.random.default_rng(seed).normal(size=(rows, columns)), 2.5)
    return np.clip((field - field.min()) / np.ptp(field) * 4095, 0, 4095).astype(np.uint16)


def cells():
    return edgeseg.read_text_image(SOURCE_DIR / "examples" / "cells.txt")


# name -> (image, chunks)
CASES = {
    "cells, one chunk": (cells, (270, 360)),
    "cells, 64 x 64": (cells, (64, 64)),
    "cells, odd 37 x 53": (cells, (37, 53)),
    "cells, one row": (cells, (1, 360)),
    "cells, one column": (cells, (270, 1)),
    "cells, irregular": (cells, ((100, 3, 1, 166), (1, 200, 2, 157))),
    "coins (PNG)": (lambda: edgeseg.read_image(SOURCE_DIR / "examples" / "coins.png"), (128, 96)),
    "noise 9 x 11, 1 x 1 chunks": (lambda: noise(9, 11, 1), (1, 1)),
    "noise 33 x 47, 5 x 6": (lambda: noise(33, 47, 2), (5, 6)),
    "blobs, 4 x 4": (blobs, (4, 4)),
    # Background that reaches the frame only at the last gradient row and
    # column, which lie one short of the chunks' faces.
    "blobs on the far frame, one chunk": (lambda: blobs(60, 70), (60, 70)),
    "blobs on the far frame, 13 x 17": (lambda: blobs(60, 70), (13, 17)),
    "spiral, 5 x 5": (spiral, (5, 5)),
    "spiral, 2 x 3": (spiral, (2, 3)),
    "rings, 7 x 9 (chunks smaller than a region)": (rings, (7, 9)),
    "checkerboard, 3 x 4": (checkerboard, (3, 4)),
    "constant": (lambda: np.full((12, 13), 7, np.uint16), (5, 5)),
    "4 x 4, 1 x 1 chunks": (lambda: noise(4, 4, 4), (1, 1)),
    "last chunk one row and column": (lambda: noise(21, 22, 5), (10, 7)),
}


def computed(seg, scheduler="threads"):
    """The fields computed together, and the EdgesegWarning texts issued
    while they were."""
    with dask.config.set(scheduler=scheduler), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = dask.compute(seg.labels, seg.threshold, seg.region_count, seg.regions, seg.warnings)
    return result + ([str(w.message) for w in caught if w.category is edgeseg.EdgesegWarning],)


def segmented(image, **options):
    """segment()'s result, with the texts of the warnings it gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        seg = edgeseg.segment(image, **options)
    return seg, [str(w.message) for w in caught if w.category is edgeseg.EdgesegWarning]


def assert_as_segment(image, result, expected):
    labels, threshold, count, table, told, issued = result
    expected, expected_told = expected
    # Issued once, however many chunks; returned as well.
    assert issued == expected_told and list(told) == expected_told
    np.testing.assert_array_equal(labels, expected.labels)
    assert labels.dtype == np.uint32
    assert (threshold, count) == (expected.threshold, expected.region_count)
    assert list(table) == list(expected.regions)
    for column, values in expected.regions.items():
        assert table[column].dtype == values.dtype, column
        np.testing.assert_array_equal(table[column], values, err_msg=column)


class Source:
    """An array-like over an image, as a Zarr array or a TIFF file's reader
    is: each read a fresh copy, and how many of them are alive at most."""

    def __init__(self, image):
        self.image, self.shape, self.dtype, self.ndim = image, image.shape, image.dtype, image.ndim
        self.alive = self.most = self.reads = 0
        self.shapes = set()
        self.lock = threading.Lock()

    def __getitem__(self, index):
        part = self.image[index].copy()
        with self.lock:
            self.reads += 1
            self.shapes.add(part.shape)
            self.alive += 1
            self.most = max(self.most, self.alive)
        weakref.finalize(part, self.released)
        return part

    def released(self):
        with self.lock:
            self.alive -= 1


# How the chunks come: the image's own blocks held in the graph, or read from
# an array-like (the chunk tasks then slice it themselves).
HELD = {
    "blocks in memory": lambda image, chunks: da.from_array(image, chunks=chunks),
    "read from a Zarr array": lambda image, chunks: da.from_array(zarr.array(image), chunks=chunks),
}


@pytest.mark.parametrize("held", HELD)
@pytest.mark.parametrize("name", CASES)
def test_exactly_segment(name, held):
    make, chunks = CASES[name]
    image = make()
    seg = edgeseg.dask.segment(HELD[held](image, chunks))
    assert seg.labels.chunks == da.from_array(image, chunks=chunks).chunks
    assert_as_segment(image, computed(seg), segmented(image))


def test_chunks_read_from_a_source_are_held_only_by_their_tasks():
    # Each chunk task reads its own pixels: no read runs ahead of the task
    # that needs it, so no more are alive than the threads running tasks.
    image = blobs(120, 130)
    source = Source(image)
    seg = edgeseg.dask.segment(da.from_array(source, chunks=(10, 13)))
    source.reads = 0  # from_array's own look at the source
    source.shapes.clear()
    with dask.config.set(scheduler="threads", num_workers=2):
        result = computed(seg)
    assert_as_segment(image, result, segmented(image))
    # The gradient summaries, faces, filled masks and regions read each chunk
    # once; every chunk but the first is read once more for its halo (its
    # first row and column, which the chunks above and to the left take);
    # the final labels read none.
    assert source.reads == 4 * 12 * 10 + 12 * 10 - 1
    assert source.most <= 2
    # Every read is one chunk, none across the chunks' boundaries (which a
    # stored array would decode chunk by chunk).
    assert source.shapes == {(10, 13)}


def test_the_cases_are_not_trivial():
    """The spiral, rings and blobs hold regions and enclosed areas that
    several chunks share (else their cases would show nothing)."""
    for make in (spiral, rings, blobs, checkerboard):
        assert edgeseg.segment(make()).region_count >= 1, make.__name__
    assert edgeseg.segment(blobs()).region_count >= 3


def diagonal_squares():
    """Two bright squares one pixel apart along a diagonal: the ground
    between them reaches the frame from the pocket at their meeting corner
    only by a diagonal step between gradient samples."""
    bright = np.zeros((40, 40), bool)
    bright[14:20, 14:20] = True
    bright[21:27, 21:27] = True
    return textured(bright)


def mirrored(make):
    return lambda: np.fliplr(make()).copy()


# name -> (image, the first row and column of the bottom-right chunk of a 2 x
# 2 chunking, whether a region steps across that corner and nowhere else
# between the chunks it lies in)
CORNERS = {
    "a region, to the bottom-left chunk": (blobs, (41, 6), True),
    "a region, to the bottom-right chunk": (mirrored(blobs), (41, 46), True),
    "the way out of a pocket, to the bottom-left chunk": (diagonal_squares, (20, 20), False),
    "the way out of a pocket, to the bottom-right chunk": (mirrored(diagonal_squares), (20, 19), False),
}


@pytest.mark.parametrize("name", CORNERS)
def test_joins_through_a_chunk_corner_only(name):
    # Four chunks meeting where a region's pixels, or the gradient samples
    # of the ground, step diagonally from one chunk to the opposite one.
    make, (row, column), region = CORNERS[name]
    image = make()
    expected = segmented(image)
    if region:
        corner = expected[0].labels[row - 1:row + 1, column - 1:column + 1]
        assert corner[0, 0] == corner[1, 1] > 0 and corner[0, 1] == corner[1, 0] == 0 or \
            corner[0, 1] == corner[1, 0] > 0 and corner[0, 0] == corner[1, 1] == 0
    chunks = ((row, image.shape[0] - row), (column, image.shape[1] - column))
    assert_as_segment(image, computed(edgeseg.dask.segment(da.from_array(image, chunks=chunks))), expected)


# name -> options of both segment() calls
OPTIONS = {
    "min_size 0 keeps every region": {"min_size": 0},
    "min_size 25": {"min_size": 25},
    "min_size 200": {"min_size": 200},
    "min_size above every region": {"min_size": 10**6},
    "threshold 20": {"threshold": 20.0},
    "threshold 150, min_size 40": {"threshold": 150.0, "min_size": 40},
}


@pytest.mark.parametrize("chunks", [(13, 17), (7, 9), ((30, 1, 29), (2, 50, 18))], ids=str)
@pytest.mark.parametrize("name", OPTIONS)
def test_options_as_segment(name, chunks):
    image = blobs(60, 70)
    expected = segmented(image, **OPTIONS[name])
    seg = edgeseg.dask.segment(da.from_array(image, chunks=chunks), **OPTIONS[name])
    assert_as_segment(image, computed(seg), expected)


def test_the_options_change_the_result():
    # Else the cases above would compare segment()'s default result alone.
    image = blobs(60, 70)
    default = edgeseg.segment(image)
    counts = {name: edgeseg.segment(image, **options).region_count for name, options in OPTIONS.items()}
    assert counts["min_size 0 keeps every region"] > default.region_count > counts["min_size 25"] > \
        counts["min_size 200"] > counts["min_size above every region"] == 0
    assert edgeseg.segment(image, threshold=20.0).threshold != default.threshold
    assert counts["threshold 20"] != default.region_count != counts["threshold 150, min_size 40"]


@pytest.mark.parametrize("min_size", [10, 25, 200])
def test_min_size_drops_and_renumbers(min_size):
    # Regions of more than 10 pixels are segment()'s; a larger limit drops
    # some of them and numbers the others in the same order.
    image = cells()
    expected = edgeseg.segment(image)
    keep = expected.regions["area"] > min_size
    number = np.zeros(expected.region_count + 1, np.uint32)
    number[1:][keep] = np.arange(1, keep.sum() + 1)
    seg = edgeseg.dask.segment(da.from_array(image, chunks=(50, 70)), min_size=min_size)
    labels, _, count, table, _, _ = computed(seg)
    np.testing.assert_array_equal(labels, number[expected.labels])
    assert count == keep.sum()
    np.testing.assert_array_equal(table["area"], expected.regions["area"][keep])
    np.testing.assert_array_equal(table["centroid-1"], expected.regions["centroid-1"][keep])


def test_a_given_threshold_is_used():
    # segment() picks the threshold itself: given the very one, the result is
    # its own; given 0, every gradient sample above 0 is an edge.
    image = cells()
    expected, _ = segmented(image)
    array = da.from_array(image, chunks=(64, 64))
    assert_as_segment(image, computed(edgeseg.dask.segment(array, threshold=expected.threshold)),
                      segmented(image, threshold=expected.threshold))
    labels, threshold, _, _, _, _ = computed(edgeseg.dask.segment(array, threshold=0))
    assert threshold == 0.0
    assert not np.array_equal(labels, expected.labels)


@pytest.mark.parametrize("argument, error", [
    (np.zeros((8, 8), np.uint16), TypeError),
    (da.zeros((8, 8), dtype=np.float32, chunks=4), TypeError),
    (da.zeros((8, 8, 2), dtype=np.uint16, chunks=4), ValueError),
    (da.zeros((3, 8), dtype=np.uint16, chunks=4), ValueError),
])
def test_refused_arrays(argument, error):
    with pytest.raises(error):
        edgeseg.dask.segment(argument)


@pytest.mark.parametrize("options", [{"min_size": -1}, {"min_size": 2.5}, {"threshold": float("nan")}])
def test_refused_options(options):
    with pytest.raises(ValueError):
        edgeseg.dask.segment(da.zeros((8, 8), dtype=np.uint16, chunks=4), **options)


def test_values_out_of_range_raise_when_computed():
    image = np.full((8, 8), 10, np.int32)
    image[5, 6] = 70000
    with pytest.raises(ValueError, match="70000"):
        computed(edgeseg.dask.segment(da.from_array(image, chunks=4)), "sync")


def graph_size(shape, chunks):
    seg = edgeseg.dask.segment(da.zeros(shape, dtype=np.uint16, chunks=chunks))
    # Distinct tasks: the high-level graph's length counts a key once per
    # layer that holds it.
    return len(dict(dask.base.collections_to_dsk([seg.labels, seg.threshold, seg.region_count, seg.regions,
                                                  seg.warnings])))


def test_graph_grows_with_the_chunks_only():
    four, eight = graph_size((64, 64), 16), graph_size((64, 64), 8)
    # Tasks per chunk: inner chunks take a few more halo pieces than those on
    # the image's edge, so the share grows a little towards its bound.
    assert four / 16 < eight / 64 < 1.2 * four / 16
    # The chunks' size changes nothing.
    assert graph_size((1024, 1024), 256) == four


@pytest.mark.parametrize("make", [spiral, lambda: blobs(60, 70)], ids=["warned", "not warned"])
def test_on_a_cluster_of_processes(make):
    # dask.compute on worker processes: the results, and the threshold's
    # warning issued in this process, once, as segment() issues it.
    distributed = pytest.importorskip("distributed")
    image = make()
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=50) as cluster, distributed.Client(cluster) as client:
        result = computed(edgeseg.dask.segment(da.from_array(image, chunks=(13, 17))), client.get)
    assert_as_segment(image, result, segmented(image))


def in_memory(dask_scheduler, prefix):
    """How many tasks of the key prefix the scheduler holds in memory (run on it)."""
    return dask_scheduler.task_prefixes[prefix].states["memory"] if prefix in dask_scheduler.task_prefixes else 0


def test_a_worker_killed_mid_run_changes_nothing():
    distributed = pytest.importorskip("distributed")
    import os
    import signal
    import time
    image = blobs(360, 384, seed=5)
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=50) as cluster, distributed.Client(cluster) as client:
        pids = client.run(os.getpid)
        seg = edgeseg.dask.segment(da.from_array(image, chunks=(24, 32)))
        futures = client.compute([seg.labels, seg.threshold, seg.region_count, seg.regions, seg.warnings])
        # Once a few chunks' histograms are in memory, spread over the
        # workers, the worker holding most is killed while it runs others.
        deadline = time.monotonic() + 20
        while client.run_on_scheduler(in_memory, prefix="chunk_summary") < 10:
            assert time.monotonic() < deadline, "the run never reached the histograms"
            time.sleep(0.01)
        victim = max(client.has_what().items(), key=lambda item: len(item[1]))[0]
        os.kill(pids[victim], signal.SIGKILL)
        assert not all(future.done() for future in futures), "the run ended before the worker was killed"
        result = client.gather(futures)
        assert victim not in client.scheduler_info()["workers"]
        assert pids[victim] not in client.run(os.getpid).values()
    expected = segmented(image)
    assert_as_segment(image, result + [expected[1]], expected)
