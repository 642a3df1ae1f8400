"""The command's added outputs (--labels, --table, --previews) read back by
other libraries, the same through run(), and the region table against
scikit-image's regionprops_table."""

import csv
import os
import subprocess

import numpy as np
import pytest
import tifffile
from PIL import Image

import edgeseg
from conftest import SOURCE_DIR, read_bmp_rgb, read_labels

CELLS = np.loadtxt(SOURCE_DIR / "examples" / "cells.txt", dtype=np.uint16)


def write_tiff(path, calibration):
    """cells.txt as a TIFF with the given pixel size: None, ("imagej", size,
    unit) or ("tags", size, "CENTIMETER" / "INCH")."""
    if calibration is None:
        tifffile.imwrite(path, CELLS)
    elif calibration[0] == "imagej":
        tifffile.imwrite(path, CELLS, imagej=True, resolution=(1 / calibration[1], 1 / calibration[1]),
                         metadata={"unit": calibration[2]})
    else:
        tifffile.imwrite(path, CELLS, resolution=(1 / calibration[1], 1 / calibration[1]),
                         resolutionunit=calibration[2])


def run(command, *args):
    done = subprocess.run([str(command), *map(str, args)], capture_output=True, timeout=120)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


# name -> (input calibration, the unit the outputs carry or None)
CALIBRATIONS = {
    "ImageJ micron": (("imagej", 0.65, "micron"), "micron"),
    "resolution in cm": (("tags", 0.0025, "CENTIMETER"), "cm"),
    "resolution in inch": (("tags", 0.5, "INCH"), "inch"),
    "none": (None, None),
}


@pytest.mark.parametrize("calibration, unit", CALIBRATIONS.values(), ids=CALIBRATIONS.keys())
def test_label_tiff_table_and_png_previews_read_back(command, tmp_path, calibration, unit):
    write_tiff(tmp_path / "in.tif", calibration)
    status, out, err = run(command, "--labels", tmp_path / "l.tif", "--table", tmp_path / "t.csv",
                           "--previews", "png", tmp_path / "in.tif", tmp_path / "out")
    assert (status, out, err) == (0, "", "")
    assert run(command, tmp_path / "in.tif", tmp_path / "plain")[0] == 0
    text = read_labels(tmp_path / "out")
    assert np.array_equal(text, read_labels(tmp_path / "plain"))

    with tifffile.TiffFile(tmp_path / "l.tif") as tif:
        page = tif.pages[0]
        assert page.dtype == np.uint16 and np.array_equal(page.asarray(), text)
        if unit is None:
            assert "XResolution" not in page.tags
        else:
            size = calibration[1]
            x = page.tags["XResolution"].value
            assert x[1] / x[0] == pytest.approx(size, rel=1e-6)
            written_unit = page.tags["ResolutionUnit"].value
            if unit == "micron":
                assert written_unit == 1 and tif.imagej_metadata["unit"] == "micron"
            else:
                assert written_unit == {"cm": 3, "inch": 2}[unit]

    with open(tmp_path / "t.csv", newline="") as file:
        rows = list(csv.DictReader(file))
    assert [int(r["label"]) for r in rows] == list(range(1, int(text.max()) + 1))
    if unit is None:
        assert "area_calibrated" not in rows[0]
    else:
        for r in rows:
            assert r["unit"] == unit
            assert float(r["area_calibrated"]) == pytest.approx(int(r["area"]) * calibration[1] ** 2, rel=1e-6)

    for part in ("In", "Reg", "Grad"):
        with Image.open(tmp_path / f"out_{part}.png") as png:
            assert png.mode == "RGB"
            assert np.array_equal(np.asarray(png), read_bmp_rgb(tmp_path / f"plain_{part}.bmp")), part


def test_png_previews_are_the_same_bytes_every_time(command, tmp_path):
    for name in ("a", "b"):
        assert run(command, "--previews", "png", SOURCE_DIR / "examples" / "coins.png", tmp_path / name)[0] == 0
    for part in ("In", "Reg", "Grad"):
        assert (tmp_path / f"a_{part}.png").read_bytes() == (tmp_path / f"b_{part}.png").read_bytes()


def test_command_table_is_write_region_table(command, tmp_path):
    assert run(command, "--table", tmp_path / "t.csv", "--previews", "none", SOURCE_DIR / "examples" / "coins.png",
               tmp_path / "out")[0] == 0
    edgeseg.write_region_table(tmp_path / "py.csv", edgeseg.segment(edgeseg.read_image(
        SOURCE_DIR / "examples" / "coins.png")))
    assert (tmp_path / "t.csv").read_bytes() == (tmp_path / "py.csv").read_bytes()


def test_run_keywords_mirror_the_command(tmp_path):
    outcome = edgeseg.run(SOURCE_DIR / "examples" / "cells.txt", tmp_path / "out", labels=tmp_path / "l.tif",
                          table=tmp_path / "t.csv", previews="png")
    assert outcome.region_count == 22
    assert sorted(os.listdir(tmp_path)) == ["l.tif", "out", "out_Grad.png", "out_In.png", "out_Reg.png", "t.csv"]
    assert np.array_equal(tifffile.imread(tmp_path / "l.tif"), read_labels(tmp_path / "out"))

    failed = tmp_path / "failed"
    failed.mkdir()
    with pytest.raises(edgeseg.RunError, match="cannot create") as error:
        edgeseg.run(SOURCE_DIR / "examples" / "cells.txt", failed / "out", table=failed / "no" / "t.csv")
    assert error.value.status == -2
    assert os.listdir(failed) == []
    with pytest.raises(ValueError, match="previews"):
        edgeseg.run(SOURCE_DIR / "examples" / "cells.txt", failed / "out", previews="gif")
    assert os.listdir(failed) == []


def test_segment_regions_have_the_new_columns():
    seg = edgeseg.segment(CELLS)
    regions = seg.regions
    assert list(regions) == [*edgeseg.REGION_COLUMNS, *edgeseg.EXTRA_REGION_COLUMNS]
    np.testing.assert_array_equal(regions["centroid_x"], regions["centroid-1"])
    np.testing.assert_array_equal(regions["centroid_y"], regions["centroid-0"])
    first = seg.labels == 1
    assert regions["intensity_mean"][0] == CELLS[first].astype(np.int64).sum() / first.sum()
    assert (regions["intensity_min"][0], regions["intensity_max"][0]) == (CELLS[first].min(), CELLS[first].max())
    # Without the image (a Segmentation made by hand) the intensity columns are left out.
    bare = edgeseg.Segmentation(seg.labels, seg.threshold, seg.region_count, seg.stats)
    assert "intensity_mean" not in bare.regions and bare == seg


def _fixtures():
    golden = [SOURCE_DIR / "tests" / "golden" / name / "input.txt" for name in ("cells_crop", "stages")]
    return [SOURCE_DIR / "examples" / "cells.txt", SOURCE_DIR / "examples" / "coins.png", *golden]


@pytest.mark.parametrize("path", _fixtures(), ids=lambda p: p.parent.name if p.name == "input.txt" else p.name)
def test_regions_equal_regionprops_table(path):
    measure = pytest.importorskip("skimage.measure")
    image = edgeseg.read_image(path)
    seg = edgeseg.segment(image)
    assert seg.region_count > 0
    same = ["label", "area", "bbox", "centroid", "intensity_mean", "intensity_min", "intensity_max"]
    theirs = measure.regionprops_table(seg.labels.astype(np.int64), intensity_image=image, properties=same)
    ours = seg.regions
    for name, column in theirs.items():
        if column.dtype.kind == "f":
            # skimage's means come from floating sums: equal to a few ulps.
            np.testing.assert_allclose(ours[name], column, rtol=1e-12, atol=0, err_msg=name)
        else:
            np.testing.assert_array_equal(ours[name], column, err_msg=name)
