"""python3 -m edgeseg.large: a TIFF (tiled or in strips) or a Zarr array in,
OUTDIR/labels.zarr (OME-NGFF) or labels.tif, regions.csv and the shrunk
previews out, all equal to segment()'s on the whole image; a failure leaves
nothing and says one line."""

import contextlib
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest
import tifffile
import zarr
from PIL import Image

import edgeseg
import edgeseg.large
from conftest import SOURCE_DIR

PREVIEWS = ("input.png", "regions.png", "gradient.png")


@pytest.fixture(scope="module")
def cells():
    image = edgeseg.read_text_image(SOURCE_DIR / "examples" / "cells.txt")
    return image, edgeseg.segment(image)


def write_tiled(path, image):
    tifffile.imwrite(path, image, tile=(32, 32))


def write_strips(path, image):
    tifffile.imwrite(path, image, rowsperstrip=7)


def write_zarr(path, image):
    zarr.save_array(str(path), image, chunks=(50, 70))


# name -> (input name, writer, chunk side, labels format)
INPUTS = {
    "tiled TIFF": ("cells.tif", write_tiled, 48, "zarr"),
    "TIFF in strips": ("cells.tif", write_strips, 61, "zarr"),
    "Zarr array": ("cells.zarr", write_zarr, 40, "zarr"),
    "labels as tiled BigTIFF": ("cells.tif", write_tiled, 64, "tiff"),
}


def expected_csv(tmp_path, seg):
    path = tmp_path / "expected.csv"
    edgeseg.write_region_table(path, {name: seg.regions[name] for name in edgeseg.REGION_COLUMNS})
    return path.read_bytes()


def read_labels(outdir, labels):
    if labels == "tiff":
        with tifffile.TiffFile(outdir / "labels.tif") as tif:
            assert tif.is_bigtiff and tif.pages[0].is_tiled
            return tif.asarray()
    return zarr.open_group(str(outdir / "labels.zarr"), mode="r")["0"][:]


@pytest.mark.parametrize("case", INPUTS, ids=list(INPUTS))
def test_outputs_equal_segment_of_the_whole_image(case, cells, tmp_path):
    name, write, chunk, labels = INPUTS[case]
    image, seg = cells
    write(tmp_path / name, image)
    outdir = tmp_path / "out"
    count, threshold = edgeseg.large.segment_file(str(tmp_path / name), str(outdir), chunk=chunk,
                                                  scheduler="synchronous", labels=labels)
    assert (count, threshold) == (seg.region_count, seg.threshold)
    got = read_labels(outdir, labels)
    assert got.dtype == np.uint32 and np.array_equal(got, seg.labels)
    assert (outdir / "regions.csv").read_bytes() == expected_csv(tmp_path, seg)
    full = edgeseg.previews(image, seg)
    for file, picture in zip(PREVIEWS, full):
        assert np.array_equal(np.asarray(Image.open(outdir / file).convert("RGB")), picture), file
    assert sorted(os.listdir(outdir)) == sorted(edgeseg.large.OUTPUT_NAMES[labels])


@pytest.mark.parametrize("scheduler", ["threads", "a cluster of processes"])
def test_the_threshold_warning_is_issued_here_once(scheduler, cells, tmp_path):
    # Samples stretched from fewer bits: segment() warns about the threshold.
    # The run issues the same warning in this process, whichever scheduler.
    image = cells[0] * np.uint16(16)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        expected = edgeseg.segment(image)
    told = [str(w.message) for w in caught if w.category is edgeseg.EdgesegWarning]
    assert told
    write_zarr(tmp_path / "stretched.zarr", image)
    with contextlib.ExitStack() as stack:
        address = "threads"
        if scheduler != "threads":
            distributed = pytest.importorskip("distributed")
            cluster = stack.enter_context(distributed.LocalCluster(
                n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=50))
            address = cluster.scheduler_address
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            count, _ = edgeseg.large.segment_file(str(tmp_path / "stretched.zarr"), str(tmp_path / "out"),
                                                  chunk=64, scheduler=address)
    assert count == expected.region_count
    assert [str(w.message) for w in caught if w.category is edgeseg.EdgesegWarning] == told


@pytest.mark.parametrize("side", [64, 100, 359])
def test_previews_are_the_full_previews_at_every_strided_pixel(side, cells, tmp_path, monkeypatch):
    """Previews shrunk by a stride: no side beyond the limit, and each kept
    pixel coloured as in the full-size picture (the gradient's colour range
    is the whole image's)."""
    image, seg = cells
    monkeypatch.setattr(edgeseg.large, "PREVIEW_SIDE", side)
    write_tiled(tmp_path / "cells.tif", image)
    edgeseg.large.segment_file(str(tmp_path / "cells.tif"), str(tmp_path / "out"), chunk=50,
                               scheduler="threads")
    stride = edgeseg.large.preview_stride(*image.shape)
    assert stride == -(-360 // side)
    shown_input, shown_regions, shown_gradient = edgeseg.previews(image, seg)
    h, w = image.shape
    kept_gradient = shown_gradient[0:h - 1:stride, 0:w - 1:stride]
    for file, full in zip(PREVIEWS, (shown_input[::stride, ::stride], shown_regions[::stride, ::stride],
                                     kept_gradient)):
        got = np.asarray(Image.open(tmp_path / "out" / file).convert("RGB"))
        assert max(got.shape[:2]) <= side
        assert np.array_equal(got, full), file


def test_labels_zarr_carries_ome_ngff_metadata(cells, tmp_path):
    image, _ = cells
    write_zarr(tmp_path / "cells.zarr", image)
    edgeseg.large.segment_file(str(tmp_path / "cells.zarr"), str(tmp_path / "out"), chunk=100,
                               scheduler="synchronous")
    group = zarr.open_group(str(tmp_path / "out" / "labels.zarr"), mode="r")
    (scale,) = group.attrs["multiscales"]
    assert [axis["name"] for axis in scale["axes"]] == ["y", "x"]
    assert all(axis["type"] == "space" for axis in scale["axes"])
    (level,) = scale["datasets"]
    assert level["path"] == "0" and level["coordinateTransformations"][0]["type"] == "scale"
    assert "image-label" in group.attrs and scale["version"] == group.attrs["image-label"]["version"]
    assert group["0"].chunks == (100, 100) and group["0"].shape == image.shape


def test_an_ngff_image_group_is_read_at_its_first_level(cells, tmp_path):
    image, seg = cells
    group = zarr.open_group(str(tmp_path / "image.zarr"), mode="w")
    group.attrs["multiscales"] = [{"version": "0.4", "datasets": [{"path": "s0"}, {"path": "s1"}]}]
    group.create_dataset("s0", data=image, chunks=(64, 64))
    group.create_dataset("s1", data=image[::2, ::2], chunks=(64, 64))
    edgeseg.large.segment_file(str(tmp_path / "image.zarr"), str(tmp_path / "out"), chunk=90,
                               scheduler="synchronous")
    assert np.array_equal(read_labels(tmp_path / "out", "zarr"), seg.labels)


def run_command(*arguments):
    return subprocess.run([sys.executable, "-m", "edgeseg.large", *map(str, arguments)], capture_output=True,
                          text=True, timeout=120, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})


def test_command_writes_the_outputs_and_one_line_per_stage(cells, tmp_path):
    image, seg = cells
    write_strips(tmp_path / "cells.tif", image)
    done = run_command(tmp_path / "cells.tif", tmp_path / "out", "--chunk", "64", "--labels", "tiff",
                       "--min-size", "800")
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) >= 3 and all(line.startswith("edgeseg.large: ") for line in lines)
    bigger = edgeseg.segment(image, min_size=800)
    assert np.array_equal(read_labels(tmp_path / "out", "tiff"), bigger.labels)
    assert bigger.region_count < seg.region_count


def unreadable(tmp_path):
    (tmp_path / "bad.tif").write_bytes(b"II*\x00garbage")
    return tmp_path / "bad.tif", tmp_path / "out"


def three_pages(tmp_path):
    tifffile.imwrite(tmp_path / "stack.tif", np.zeros((3, 20, 20), np.uint16))
    return tmp_path / "stack.tif", tmp_path / "out"


def floats(tmp_path):
    tifffile.imwrite(tmp_path / "f.tif", np.zeros((20, 20), np.float32))
    return tmp_path / "f.tif", tmp_path / "out"


def outdir_under_a_file(tmp_path):
    write_tiled(tmp_path / "cells.tif", edgeseg.read_text_image(SOURCE_DIR / "examples" / "cells.txt"))
    (tmp_path / "file").write_text("mine")
    return tmp_path / "cells.tif", tmp_path / "file" / "out"


def existing_output(tmp_path):
    write_tiled(tmp_path / "cells.tif", edgeseg.read_text_image(SOURCE_DIR / "examples" / "cells.txt"))
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "regions.csv").write_text("mine")
    return tmp_path / "cells.tif", tmp_path / "out"


def existing_empty_labels_directory(tmp_path):
    write_tiled(tmp_path / "cells.tif", edgeseg.read_text_image(SOURCE_DIR / "examples" / "cells.txt"))
    (tmp_path / "out" / "labels.zarr").mkdir(parents=True)
    return tmp_path / "cells.tif", tmp_path / "out"


def samples_above_65535(tmp_path):
    image = np.full((20, 20), 70000, np.uint32)
    tifffile.imwrite(tmp_path / "big.tif", image)
    return tmp_path / "big.tif", tmp_path / "new" / "out"


# name -> (making of INPUT and OUTDIR, words of the reason)
FAILURES = {
    "missing input": (lambda p: (p / "missing.tif", p / "out"), "cannot be read"),
    "unreadable input": (unreadable, "cannot be read"),
    "a stack of pages": (three_pages, "3 dimensions"),
    "float samples": (floats, "float32"),
    "OUTDIR cannot be created": (outdir_under_a_file, "cannot be created"),
    "an output exists": (existing_output, "exists"),
    "an empty labels.zarr exists": (existing_empty_labels_directory, "labels.zarr: exists"),
    "samples out of range, OUTDIR created for it": (samples_above_65535, "65535"),
}


@pytest.mark.parametrize("case", FAILURES, ids=list(FAILURES))
def test_failure_says_one_line_exits_2_and_leaves_nothing(case, tmp_path):
    make, words = FAILURES[case]
    source, outdir = make(tmp_path)
    before = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*"))
    contents = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    done = run_command(source, outdir, "--chunk", "16", "--scheduler", "synchronous")
    assert done.returncode == 2
    # The stages done before the failure, then its reason.
    *_, line = done.stderr.splitlines()
    assert all(told.startswith("edgeseg.large: ") for told in done.stderr.splitlines())
    assert "Traceback" not in done.stderr
    if words:
        assert words in line
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")) == before
    assert all(p.read_bytes() == data for p, data in contents.items())


@pytest.mark.parametrize("taken", ["labels.zarr", "gradient.png"])
def test_a_name_taken_while_the_run_works_keeps_its_file_and_gets_none_of_ours(taken, cells, tmp_path):
    # Made after the run has checked the names, just before it places its
    # entries: the commit finds it, puts back what it moved, and says so.
    source, outdir = tmp_path / "cells.tif", tmp_path / "out"
    write_tiled(source, cells[0])
    outdir.mkdir()

    def report(line):
        if line.startswith("painting"):
            (outdir / taken).write_text("mine")

    with pytest.raises(edgeseg.large.LargeError, match=f"{taken}'?: File exists; nothing was written"):
        edgeseg.large.segment_file(str(source), str(outdir), chunk=16, scheduler="synchronous", report=report)
    assert sorted(p.name for p in outdir.iterdir()) == [taken]
    assert (outdir / taken).read_text() == "mine"
