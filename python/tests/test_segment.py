"""segment(), previews() and the region table on arrays: what is accepted
(dtypes, layouts, views) gives the same result as the plain uint16 image,
what is not raises the right exception with the reason, the region table
agrees with scipy's measures, and the analysis runs without the GIL."""

import sys
import threading

import numpy as np
import pytest
from scipy import ndimage

import edgeseg
from conftest import SOURCE_DIR


@pytest.fixture(scope="module")
def cells():
    return edgeseg.read_text_image(SOURCE_DIR / "examples" / "cells.txt")


@pytest.fixture(scope="module")
def cells_segmentation(cells):
    return edgeseg.segment(cells)


def assert_same(seg, expected):
    np.testing.assert_array_equal(seg.labels, expected.labels)
    assert (seg.threshold, seg.region_count) == (expected.threshold, expected.region_count)
    np.testing.assert_array_equal(seg.stats.histogram, expected.stats.histogram)


# name -> how to make the argument from the uint16 cells image
ACCEPTED = {
    "uint8 (values fit)": lambda a: (a // 16).astype(np.uint8),
    "int16": lambda a: a.astype(np.int16),
    "int32": lambda a: a.astype(np.int32),
    "uint32": lambda a: a.astype(np.uint32),
    "int64": lambda a: a.astype(np.int64),
    "uint64": lambda a: a.astype(np.uint64),
    "big-endian uint16": lambda a: a.astype(">u2"),
    "Fortran order": lambda a: np.asfortranarray(a),
    "transposed view": lambda a: np.ascontiguousarray(a.T).T,
    "every other row and third column": lambda a: np.repeat(np.repeat(a, 2, axis=0), 3, axis=1)[::2, ::3],
    "reversed view": lambda a: a[::-1, ::-1].copy()[::-1, ::-1],
    "read-only": lambda a: np.frombuffer(a.tobytes(), np.uint16).reshape(a.shape),
    "unaligned": lambda a: np.frombuffer(b"\0" + a.tobytes(), np.uint16, offset=1).reshape(a.shape),
    "nested lists": lambda a: a.tolist(),
}


@pytest.mark.parametrize("name", ACCEPTED)
def test_accepted_arrays_give_the_plain_result(name, cells):
    made = ACCEPTED[name](cells)
    plain = np.ascontiguousarray(np.asarray(made), dtype=np.uint16)
    assert_same(edgeseg.segment(made), edgeseg.segment(plain))


def test_views_read_the_viewed_pixels(cells, cells_segmentation):
    # A view into a bigger array must read only its own pixels.
    frame = np.full((cells.shape[0] + 20, cells.shape[1] + 30), 4095, np.uint16)
    frame[7:-13, 11:-19] = cells
    assert_same(edgeseg.segment(frame[7:-13, 11:-19]), cells_segmentation)
    doubled = np.zeros((cells.shape[0] * 2, cells.shape[1] * 2), np.int32)
    doubled[::2, ::2] = cells
    assert_same(edgeseg.segment(doubled[::2, ::2]), cells_segmentation)


# (name, argument, exception, words the message must hold)
REJECTED = [
    ("float64", np.zeros((8, 8)), TypeError, "float64"),
    ("float32", np.zeros((8, 8), np.float32), TypeError, "float32"),
    ("bool", np.zeros((8, 8), bool), TypeError, "bool"),
    ("complex", np.zeros((8, 8), complex), TypeError, "complex128"),
    ("object", np.array([[object()] * 8] * 8), TypeError, "object"),
    ("1-D", np.zeros(64, np.uint16), ValueError, "2 dimensions, not 1"),
    ("3-D", np.zeros((8, 8, 3), np.uint16), ValueError, "2 dimensions, not 3"),
    ("3 rows", np.zeros((3, 50), np.uint16), ValueError, "at least 4 x 4 pixels, not 3 x 50"),
    ("3 columns", np.zeros((50, 3), np.uint16), ValueError, "at least 4 x 4 pixels, not 50 x 3"),
    ("empty", np.zeros((0, 0), np.uint16), ValueError, "at least 4 x 4"),
    ("negative int8", np.full((8, 8), -1, np.int8), ValueError, "negative value -1 at row 0, column 0"),
    ("negative deep inside", np.pad(np.full((1, 1), -7, np.int64), ((5, 2), (3, 4))), ValueError,
     "negative value -7 at row 5, column 3"),
    ("65536", np.pad(np.full((1, 1), 65536, np.int32), ((2, 5), (6, 1))), ValueError,
     "65536 at row 2, column 6: values must be 0 to 65535"),
    ("uint64 above int64", np.full((4, 4), 2 ** 64 - 1, np.uint64), ValueError, "18446744073709551615"),
]


@pytest.mark.parametrize("name, argument, exception, words", REJECTED, ids=[r[0] for r in REJECTED])
def test_rejected_arrays_say_why(name, argument, exception, words):
    with pytest.raises(exception, match=words):
        edgeseg.segment(argument)


def test_value_65535_is_accepted():
    image = np.zeros((6, 6), np.int32)
    image[2:4, 2:4] = 65535
    assert edgeseg.segment(image).labels.shape == (6, 6)


def test_segmentation_fields(cells, cells_segmentation):
    seg = cells_segmentation
    assert seg.labels.dtype == np.uint32 and seg.labels.shape == cells.shape
    assert seg.labels.flags.c_contiguous and seg.labels.flags.writeable
    assert seg.region_count == 22 == seg.labels.max()
    np.testing.assert_array_equal(np.unique(seg.labels), np.arange(23))
    stats = seg.stats
    assert stats.histogram.shape == (4096,) and stats.histogram.sum() == stats.sample_count
    assert stats.sample_count == (cells.shape[0] - 3) * (cells.shape[1] - 3)
    assert stats.peak_count == stats.histogram.max() == stats.histogram[int(stats.peak_position)]
    assert stats.min <= stats.mean <= stats.max and stats.std > 0
    assert stats.percentile1 <= stats.percentile99


def test_region_table_agrees_with_scipy(cells_segmentation):
    pd = pytest.importorskip("pandas")
    seg = cells_segmentation
    table = pd.DataFrame(seg.regions)
    assert list(table.columns) == ["label", "area", "bbox-0", "bbox-1", "bbox-2", "bbox-3", "centroid-0", "centroid-1",
                                   "centroid_x", "centroid_y", "intensity_mean", "intensity_min", "intensity_max",
                                   "boundary_pixels"]
    assert len(table) == seg.region_count
    labels = seg.labels
    index = np.arange(1, seg.region_count + 1)
    np.testing.assert_array_equal(table["label"], index)
    np.testing.assert_array_equal(table["area"], ndimage.sum_labels(np.ones_like(labels), labels, index))
    boxes = ndimage.find_objects(labels)
    np.testing.assert_array_equal(table[["bbox-0", "bbox-1", "bbox-2", "bbox-3"]].to_numpy(),
                                  [[b[0].start, b[1].start, b[0].stop, b[1].stop] for b in boxes])
    np.testing.assert_allclose(table[["centroid-0", "centroid-1"]].to_numpy(),
                               ndimage.center_of_mass(np.ones_like(labels), labels, index), rtol=0, atol=1e-9)


def test_region_table_of_few_pixels():
    # Hand-checked: label 1 an L of 3 pixels, label 2 a single pixel.
    labels = np.array([[0, 1, 0], [1, 1, 0], [0, 0, 2]], np.uint32)
    seg = edgeseg.Segmentation(labels, 1.0, 2, None)
    table = seg.regions
    np.testing.assert_array_equal(table["area"], [3, 1])
    np.testing.assert_array_equal(np.stack([table[f"bbox-{k}"] for k in range(4)], axis=1), [[0, 0, 2, 2], [2, 2, 3, 3]])
    np.testing.assert_array_equal(table["centroid-0"], [2 / 3, 2.0])
    np.testing.assert_array_equal(table["centroid-1"], [2 / 3, 2.0])
    with pytest.raises(ValueError, match="above region_count 1"):
        edgeseg.Segmentation(labels, 1.0, 1, None).regions


def test_previews_shapes_and_mismatch(cells, cells_segmentation):
    shown = edgeseg.previews(cells, cells_segmentation)
    h, w = cells.shape
    assert [p.shape for p in shown] == [(h, w, 3), (h, w, 3), (h - 1, w - 1, 3)]
    assert all(p.dtype == np.uint8 for p in shown)
    # Background is black, label 1 pure red, label 2 pure green (the palette).
    regions = shown.regions
    assert (regions[cells_segmentation.labels == 0] == 0).all()
    assert (regions[cells_segmentation.labels == 1] == [255, 0, 0]).all()
    assert (regions[cells_segmentation.labels == 2] == [0, 255, 0]).all()
    with pytest.raises(ValueError, match="differ in shape"):
        edgeseg.previews(cells[:-1], cells_segmentation)


def test_analysis_runs_without_the_gil():
    # With a long switch interval a thread keeps the GIL until it blocks or
    # releases it: the main thread can only run while the worker thread is
    # inside segment() if segment() released the GIL.
    rng = np.random.default_rng(1)
    image = rng.integers(0, 4096, size=(2048, 2048)).astype(np.uint16)
    state = {"entered": False, "left": False}

    def work():
        state["entered"] = True
        edgeseg.segment(image)
        state["left"] = True

    interval = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    try:
        thread = threading.Thread(target=work)
        thread.start()
        seen = dict(state)
        thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert seen == {"entered": True, "left": False}
    assert state["left"]
