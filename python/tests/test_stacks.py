"""Every page of a stack: read_stack() of multi-page TIFF, ImageJ hyperstack
and OME-TIFF files (and of single images as one page), segment_stack()
equal page by page to segment(), write_labels() of a 3-D array as an ImageJ
stack that tifffile reads back."""

import warnings

import numpy as np
import pytest
import tifffile
from PIL import Image

import edgeseg
from conftest import SOURCE_DIR

CELLS = edgeseg.read_text_image(SOURCE_DIR / "examples" / "cells.txt")


def pages(count, dtype):
    """count different pages of regions: the example image shifted and
    flipped, scaled to the dtype's range."""
    top = 255 if dtype == np.uint8 else 4095
    base = CELLS.astype(np.float64) * top / max(int(CELLS.max()), 1)
    made = [np.roll(base, 7 * k, axis=1)[:, ::(-1) ** k] for k in range(count)]
    return np.stack(made).round().astype(dtype)


def write_plain(path, stack):
    tifffile.imwrite(path, stack, photometric="minisblack")


def write_deflate(path, stack):
    tifffile.imwrite(path, stack, photometric="minisblack", compression="zlib")


def write_tiled(path, stack):
    tifffile.imwrite(path, stack, photometric="minisblack", tile=(16, 16), compression="zlib")


def write_hyperstack(path, stack):
    # T x Z x Y x X: 2 time points of 3 slices; the pages in file order.
    tifffile.imwrite(path, stack.reshape(2, 3, *stack.shape[1:]), imagej=True)


def write_ome(path, stack):
    tifffile.imwrite(path, stack, ome=True, photometric="minisblack", compression="zlib")


def write_single(path, stack):
    tifffile.imwrite(path, stack[0], photometric="minisblack")


def write_png(path, stack):
    Image.fromarray(stack[0]).save(path)


STACKS = {
    # name: (writer, suffix, pages, dtype)
    "multi-page 16-bit": (write_plain, ".tif", 4, np.uint16),
    "multi-page 8-bit": (write_plain, ".tif", 3, np.uint8),
    "deflate 16-bit": (write_deflate, ".tif", 3, np.uint16),
    "tiled deflate 8-bit": (write_tiled, ".tif", 2, np.uint8),
    "ImageJ hyperstack 8-bit": (write_hyperstack, ".tif", 6, np.uint8),
    "ImageJ hyperstack 16-bit": (write_hyperstack, ".tif", 6, np.uint16),
    "OME-TIFF 16-bit": (write_ome, ".ome.tif", 3, np.uint16),
    "single-page TIFF": (write_single, ".tif", 1, np.uint16),
    "PNG": (write_png, ".png", 1, np.uint8),
}


@pytest.mark.parametrize("name", STACKS)
def test_every_page_is_read_and_segmented_as_its_own_image(tmp_path, name):
    writer, suffix, count, dtype = STACKS[name]
    expected = pages(count, dtype)
    path = tmp_path / ("stack" + suffix)
    writer(path, expected)
    with warnings.catch_warnings():
        warnings.simplefilter("error", edgeseg.EdgesegWarning)
        stack = edgeseg.read_stack(path)
        assert np.array_equal(edgeseg.read_stack(path, threads=4), stack)
    assert stack.dtype == dtype
    expected = expected[:1] if count == 1 else expected
    assert stack.shape == expected.shape and np.array_equal(stack, expected)

    result = edgeseg.segment_stack(stack, threads=3)
    assert result.labels.dtype == np.uint32 and result.labels.shape == stack.shape
    singles = [edgeseg.segment(page) for page in stack]
    assert all(seg.region_count > 0 for seg in singles)
    for k, seg in enumerate(singles):
        assert np.array_equal(result.labels[k], seg.labels), k
    assert result.thresholds == tuple(seg.threshold for seg in singles)
    assert result.region_counts == tuple(seg.region_count for seg in singles)
    assert list(result.regions) == ["page"] + list(singles[0].regions)
    for column in singles[0].regions:
        joined = np.concatenate([seg.regions[column] for seg in singles])
        assert np.array_equal(result.regions[column], joined), column
    assert np.array_equal(result.regions["page"],
                          np.concatenate([np.full(seg.region_count, k) for k, seg in enumerate(singles)]))


def test_the_first_page_reading_keeps_its_warning(tmp_path):
    path = tmp_path / "stack.tif"
    write_plain(path, pages(3, np.uint16))
    with pytest.warns(edgeseg.EdgesegWarning, match=r"holds 3 images \(pages\); only the first was read"):
        first = edgeseg.read_image(path)
    assert np.array_equal(first, edgeseg.read_stack(path)[0])


def differing_size(path, stack):
    with tifffile.TiffWriter(path) as tif:
        for k, page in enumerate(stack):
            tif.write(page[:-1] if k == 2 else page, photometric="minisblack")


def differing_type(path, stack):
    with tifffile.TiffWriter(path) as tif:
        for k, page in enumerate(stack):
            tif.write(page.astype(np.uint8) if k == 2 else page, photometric="minisblack")


def colour_page(path, stack):
    with tifffile.TiffWriter(path) as tif:
        for k, page in enumerate(stack):
            tif.write(np.stack([page] * 3, axis=-1) if k == 2 else page, photometric="rgb" if k == 2 else "minisblack")


@pytest.mark.parametrize("writer, reason", [
    (differing_size, r"page 3 of 4: the image is 60 x 59 pixels of 16 bits, page 1 is 60 x 60 of 16 bits; the pages "
                     r"of a stack must share their size and sample type"),
    (differing_type, r"page 3 of 4: the image is 60 x 60 pixels of 8 bits, page 1 is 60 x 60 of 16 bits"),
    (colour_page, r"page 3 of 4: the TIFF image is colour \(RGB"),
], ids=["size", "sample type", "colour"])
def test_a_page_that_differs_is_refused_by_number(tmp_path, writer, reason):
    path = tmp_path / "stack.tif"
    writer(path, pages(4, np.uint16)[:, :60, :60])
    with pytest.raises(ValueError, match=r"^'" + str(path) + "': " + reason):
        edgeseg.read_stack(path)


def test_a_warning_names_its_page(tmp_path):
    stack = pages(3, np.uint16)
    # Noise: no gradient bin below the top one is left, a degenerate threshold.
    stack[1] = np.random.default_rng(1).integers(0, 4096, stack.shape[1:])
    with pytest.warns(edgeseg.EdgesegWarning) as caught:
        result = edgeseg.segment_stack(stack)
    told = [str(w.message) for w in caught]
    assert told and all(line.startswith("page 2: ") for line in told)
    with pytest.warns(edgeseg.EdgesegWarning) as alone:
        edgeseg.segment(stack[1])
    assert told == ["page 2: " + str(w.message) for w in alone]
    assert result.thresholds[1] == 4095


@pytest.mark.parametrize("largest, dtype", [(65535, np.uint16), (65536, np.uint32)])
def test_label_stack_opens_as_an_imagej_stack(tmp_path, largest, dtype):
    labels = edgeseg.segment_stack(pages(3, np.uint16)).labels
    labels[2, 0, 0] = largest
    path = tmp_path / "labels.tif"
    edgeseg.write_labels(path, labels)
    with tifffile.TiffFile(path) as tif:
        assert len(tif.pages) == 3
        assert all(page.dtype == dtype for page in tif.pages)
        assert np.array_equal(tif.asarray(), labels)
        meta = tif.imagej_metadata
        assert meta is not None
        assert (meta["images"], meta["slices"], meta["hyperstack"]) == (3, 3, True)
        assert tif.pages[0].description.startswith("ImageJ=1.53t\nimages=3\nslices=3\nhyperstack=true\n")
        assert all(page.description == "" for page in tif.pages[1:])
    if dtype == np.uint16:
        assert np.array_equal(edgeseg.read_stack(path), labels)


def test_a_one_page_stack_is_a_plain_label_image(tmp_path):
    labels = edgeseg.segment(CELLS).labels
    edgeseg.write_labels(tmp_path / "stack.tif", labels[np.newaxis])
    edgeseg.write_labels(tmp_path / "image.tif", labels)
    assert (tmp_path / "stack.tif").read_bytes() == (tmp_path / "image.tif").read_bytes()


def test_a_stack_that_cannot_be_written_leaves_the_earlier_file(tmp_path):
    path = tmp_path / "labels.tif"
    path.write_bytes(b"earlier")
    with pytest.raises(ValueError):
        edgeseg.write_labels(path, np.full((2, 4, 4), -1))
    with pytest.raises(ValueError):
        edgeseg.write_labels(path, np.zeros((0, 4, 4), np.uint32))
    assert path.read_bytes() == b"earlier"


def test_segment_stack_refuses_what_is_not_a_stack():
    with pytest.raises(ValueError, match="3-D"):
        edgeseg.segment_stack(CELLS)
    with pytest.raises(TypeError, match="read_stack"):
        edgeseg.segment_stack("stack.tif")


def test_batch_segments_every_page(tmp_path, capsys):
    from edgeseg import batch

    stacks = {"plain": pages(5, np.uint16), "hyper": pages(6, np.uint8)}
    write_plain(tmp_path / "plain.tif", stacks["plain"])
    write_hyperstack(tmp_path / "hyper.tif", stacks["hyper"])
    out, csv_path = tmp_path / "out", tmp_path / "regions.csv"
    inputs = [str(tmp_path / "plain.tif"), str(tmp_path / "hyper.tif")]
    status = batch.main(["-o", str(out), "--pages", "all", "--labels", "tiff", "--table", str(csv_path), *inputs])
    assert status == 0
    assert sorted(p.name for p in out.iterdir()) == ["hyper.tif", "plain.tif"]  # no previews
    lines = csv_path.read_text().splitlines()
    assert lines[0].startswith("file,page,label,area,")
    rows = [line.split(",") for line in lines[1:]]
    for name, stack in stacks.items():
        expected = edgeseg.segment_stack(stack)
        with tifffile.TiffFile(out / f"{name}.tif") as tif:
            assert tif.imagej_metadata["images"] == len(stack)
            assert np.array_equal(tif.asarray(), expected.labels)
        mine = [row for row in rows if row[0] == str(tmp_path / f"{name}.tif")]
        assert [int(row[1]) for row in mine] == list(expected.regions["page"])
        assert [int(row[2]) for row in mine] == list(expected.regions["label"])
        assert [int(row[3]) for row in mine] == list(expected.regions["area"])
    assert "5 pages" in capsys.readouterr().out


def test_batch_pages_all_needs_a_label_tiff(tmp_path, capsys):
    from edgeseg import batch

    write_plain(tmp_path / "plain.tif", pages(2, np.uint16))
    assert batch.main(["-o", str(tmp_path / "out"), "--pages", "all", str(tmp_path / "plain.tif")]) == 2
    assert "--pages all needs --labels tiff" in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


def test_batch_label_stack_keeps_the_calibration(tmp_path):
    from edgeseg import batch

    stack = pages(4, np.uint16)
    tifffile.imwrite(tmp_path / "cal.tif", stack, imagej=True, resolution=(1 / 0.25, 1 / 0.5),
                     metadata={"unit": "um", "spacing": 2.5, "axes": "ZYX"})
    out = tmp_path / "out"
    assert batch.main(["-o", str(out), "--pages", "all", "--labels", "tiff", str(tmp_path / "cal.tif")]) == 0
    with tifffile.TiffFile(out / "cal.tif") as tif:
        meta = tif.imagej_metadata
        assert (meta["images"], meta["unit"], meta["spacing"]) == (4, "um", 2.5)
        for page in tif.pages:
            x, y = page.tags["XResolution"].value, page.tags["YResolution"].value
            assert (x[1] / x[0], y[1] / y[0]) == pytest.approx((0.25, 0.5))
        assert np.array_equal(tif.asarray(), edgeseg.segment_stack(stack).labels)


@pytest.mark.parametrize("name", STACKS)
def test_parts_of_a_stack_read_as_the_whole(tmp_path, name):
    writer, suffix, count, dtype = STACKS[name]
    stack = pages(count, dtype)
    path = tmp_path / f"stack{suffix}"
    writer(path, stack)
    whole, told, pixel_size = edgeseg._edgeseg.read_stack(str(path))
    parts = [edgeseg._edgeseg._read_stack_pages(str(path), first, first + 2) for first in range(0, count, 2)]
    assert [part[3] for part in parts] == [count] * len(parts)
    assert all(part[0].dtype == whole.dtype and part[2] == pixel_size for part in parts)
    assert np.array_equal(np.concatenate([part[0] for part in parts]), whole)
    # Only the page count and the first page's shape, decoding nothing.
    empty, _, _, pages_counted = edgeseg._edgeseg._read_stack_pages(str(path), 0, 0)
    assert empty.shape == (0, *whole.shape[1:]) and pages_counted == count


def test_batch_spreads_a_stacks_pages_over_the_cluster(tmp_path):
    distributed = pytest.importorskip("distributed")
    from edgeseg import batch

    stack = pages(12, np.uint16)
    # Noise: a degenerate threshold's warning, named by its page.
    stack[9] = np.random.default_rng(1).integers(0, 4096, stack.shape[1:])
    # The later pages carry an alpha plane: a reading warning first seen on
    # page 7, in another task than the first page's.
    with tifffile.TiffWriter(tmp_path / "big.tif") as tif:
        for k, page in enumerate(stack):
            if k < 6:
                tif.write(page, photometric="minisblack", compression="zlib")
            else:
                tif.write(np.stack([page, np.full_like(page, 65535)], -1), photometric="minisblack",
                          extrasamples=["unassalpha"], compression="zlib")
    read_told = edgeseg._edgeseg.read_stack(str(tmp_path / "big.tif"))[1]
    assert read_told and all(line.startswith("page 7: ") for line in read_told)
    out = tmp_path / "out"
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=50) as cluster, distributed.Client(cluster) as client:
        with distributed.get_task_stream(client) as stream:
            table = batch.segment_files([tmp_path / "big.tif"], out, client, progress=False, labels="tiff",
                                        table=tmp_path / "regions.csv", pages="all")
        workers = {task["worker"] for task in stream.data if task["key"].startswith("edgeseg-pages-")}
        assert workers == set(client.scheduler_info()["workers"])
    with pytest.warns(edgeseg.EdgesegWarning) as caught:
        expected = edgeseg.segment_stack(stack)
    assert table["status"] == ["done"] and table["message"] == ["12 pages"]
    assert table["warnings"] == [read_told + [str(w.message) for w in caught]]
    assert table["region_count"] == [sum(expected.region_counts)]
    assert np.array_equal(tifffile.imread(out / "big.tif"), expected.labels)
    rows = [line.split(",") for line in (tmp_path / "regions.csv").read_text().splitlines()[1:]]
    assert [(int(r[1]), int(r[2]), int(r[3])) for r in rows] == list(
        zip(expected.regions["page"], expected.regions["label"], expected.regions["area"]))
